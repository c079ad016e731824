// Benchmarks of the JSON module on the generated data set
// (bash make-dataset.sh DIR json; DIR from $VLKR_BENCH_DATA, default
// /tmp/vlkr-bench-data):
//   json_indent_bench [benchmark flags]     throughput of the indenter and scanner
//   json_indent_bench indent IN OUT         one re-layout of IN written to OUT, then
//                                           "<raw bytes> <peak RSS bytes>" on stdout
//   json_indent_bench catalogue IN          one catalogue pass: "<patches> <files>"
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "json/json.h"

using namespace vlkr;
using namespace vlkr::json;

namespace {

// An unset variable gives the default folder, while one set to an empty string counts as set. With
// VLKR_BENCH_DATA=/data, repos.json resolves to /data/json/repos.json.
std::string dataPath(const char* name) {
  const char* dir = std::getenv("VLKR_BENCH_DATA");
  return std::string(dir ? dir : "/tmp/vlkr-bench-data") + "/json/" + name;
}

// Reads a file once per process and hands out a reference to the cached copy, so several
// benchmarks share one load. Missing data ends the process with status 2, since no benchmark can
// go on without its input.
const std::string& loadData(const char* name) {
  static std::map<std::string, std::string> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  Result<std::string> r = readWholeFile(dataPath(name));
  if (!r.ok()) {
    std::fprintf(stderr, "%s (make it with make-dataset.sh)\n", r.err.text().c_str());
    std::exit(2);
  }
  // Map nodes stay where they are when other files are added, so references returned earlier
  // remain valid; a container that moves its elements would break the callers.
  return cache[name] = std::move(r.value);
}

// The "results" elements of a repositories page, as the repository client keeps them.
std::vector<std::string> rawElements(const std::string& page) {
  std::vector<std::string> out;
  Error err = decodeWith(page, [&](Reader& r) {
    return r.readObject([&](std::string_view name) -> Error {
      // Returning success without reading the value leaves it to readObject to pass over the
      // member, so only the results array is copied.
      if (name != "results") return Error();
      return r.readArray([&] {
        out.emplace_back(r.readRaw());
        return Error();
      });
    });
  });
  if (err) std::exit(3);
  return out;
}

// The repositories file as the export writes it: every element re-laid at depth 2.
Error repositoriesFile(const std::vector<std::string>& elements, std::string* out) {
  // Text is appended to out without clearing it, so the caller passes an empty string; after an
  // error it holds a partial document. No elements give an empty pair of brackets and a total of
  // 0.
  size_t raw = 0;
  for (const auto& e : elements) raw += e.size();
  out->reserve(raw * 2);  // indentation at depth 2 adds well under the raw size
  out->append("{\n  \"repositories\": [");
  for (size_t i = 0; i < elements.size(); ++i) {
    // The comma goes before each element but the first, so none trails the last. The four spaces
    // place the element's first line at depth 2, two per level, to match the lines that
    // appendIndented lays out.
    out->append(i ? ",\n    " : "\n    ");
    if (Error err = appendIndented(*out, elements[i], 2)) return err;
  }
  out->append(elements.empty() ? "]" : "\n  ]");
  out->append(",\n  \"total\": " + std::to_string(elements.size()) + "\n}");
  return Error();
}

void BM_IndentWholeFile(benchmark::State& state) {
  const std::string& raw = loadData("repos.json");
  for (auto _ : state) {
    // The string is made anew in each pass, so the time includes growing it from empty; the rate
    // counts input bytes, not output bytes.
    std::string out;
    if (appendIndented(out, raw)) state.SkipWithError("indent failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}
BENCHMARK(BM_IndentWholeFile)->Unit(benchmark::kMillisecond);

void BM_RepositoriesFileLayout(benchmark::State& state) {
  const std::vector<std::string> elements = rawElements(loadData("repos.json"));
  std::string sample;
  // An untimed trial run: it stops the process with status 4 on a failed layout and gives the size
  // for the counter. That ratio is against the whole page, while the throughput below counts only
  // the element bytes.
  if (Error err = repositoriesFile(elements, &sample)) std::exit(4);
  state.counters["out/raw"] = double(sample.size()) / double(loadData("repos.json").size());
  size_t bytes = 0;
  for (const auto& e : elements) bytes += e.size();
  for (auto _ : state) {
    std::string out;
    if (repositoriesFile(elements, &out)) state.SkipWithError("layout failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_RepositoriesFileLayout)->Unit(benchmark::kMillisecond);

void BM_ValidateCatalogue(benchmark::State& state) {
  const std::string& raw = loadData("catalogue.json");
  for (auto _ : state) {
    if (validate(raw)) state.SkipWithError("invalid");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}
BENCHMARK(BM_ValidateCatalogue)->Unit(benchmark::kMillisecond);

// The catalogue loader's work: validate, then one typed Reader pass that
// keeps the Red Hat patches having a language-0 file (what the Go peer does).
Error cataloguePass(std::string_view raw, int64_t* patches, int64_t* files) {
  // Field lists built once, as a record decoder keeps them.
  static const std::vector<std::string_view> top = {"objectList"};
  static const std::vector<std::string_view> patch = {"id", "name", "platform", "title",
                                                      "downloadFileDetails"};
  static const std::vector<std::string_view> file = {"langCode", "fileName", "url"};
  *patches = *files = 0;
  return decodeWith(raw, [&](Reader& r) {
    return r.readObject([&](std::string_view m) -> Error {
      if (Reader::matchField(m, top) != 0) return Error();
      return r.readArray([&] {
        std::string platform, name, title;
        int64_t id = 0, wanted = 0;
        Error e = r.readObject([&](std::string_view pm) -> Error {
          // matchField gives the position of the name in the list, so the case numbers must follow
          // the order of the lists above: moving an entry there means renumbering its case here.
          switch (Reader::matchField(pm, patch)) {
            case 0:
              return r.readInt64(&id);
            case 1:
              return r.readString(&name);
            case 2:
              return r.readString(&platform);
            case 3:
              return r.readString(&title);
            case 4:
              return r.readArray([&] {
                // Starting at -1 keeps a file without a langCode from passing as language 0.
                int64_t lang = -1;
                std::string fileName, url;
                Error fe = r.readObject([&](std::string_view fm) -> Error {
                  switch (Reader::matchField(fm, file)) {
                    case 0:
                      return r.readInt64(&lang);
                    case 1:
                      return r.readString(&fileName);
                    case 2:
                      return r.readString(&url);
                  }
                  return Error();
                });
                if (lang == 0) ++wanted;
                return fe;
              });
          }
          return Error();
        });
        // Judged only after the whole object is read, because platform may come before or after
        // downloadFileDetails. The comma operator puts both updates under the if: a UNIX_RED_HAT
        // patch with languages 0, 0 and 1 adds 1 patch and 2 files; one with only language 1 adds
        // nothing.
        if (platform == "UNIX_RED_HAT" && wanted > 0) ++*patches, *files += wanted;
        return e;
      });
    });
  });
}

void BM_ReaderPassCatalogue(benchmark::State& state) {
  const std::string& raw = loadData("catalogue.json");
  for (auto _ : state) {
    // Left unset here because cataloguePass zeroes both before it can fail.
    int64_t patches, files;
    if (Error err = cataloguePass(raw, &patches, &files)) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(patches + files);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}
BENCHMARK(BM_ReaderPassCatalogue)->Unit(benchmark::kMillisecond);

int catalogueOnce(const char* in) {
  Result<std::string> raw = readWholeFile(in);
  if (!raw.ok()) return std::fprintf(stderr, "%s\n", raw.err.text().c_str()), 1;
  int64_t patches, files;
  if (Error err = cataloguePass(raw.value, &patches, &files))
    return std::fprintf(stderr, "%s\n", err.text().c_str()), 1;
  std::printf("%lld %lld\n", static_cast<long long>(patches), static_cast<long long>(files));
  return 0;
}

int indentOnce(const char* in, const char* outPath) {
  Result<std::string> raw = readWholeFile(in);
  if (!raw.ok()) return std::fprintf(stderr, "%s\n", raw.err.text().c_str()), 1;
  std::string out;
  if (Error err = appendIndented(out, raw.value))
    return std::fprintf(stderr, "%s\n", err.text().c_str()), 1;
  if (Error err = writeWholeFile(outPath, out, 0644))
    return std::fprintf(stderr, "%s\n", err.text().c_str()), 1;
  // Linux reports ru_maxrss in KiB, hence the factor 1024. Taken after the write, while raw and
  // out are both still held, the peak covers the whole run.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%zu %ld\n", raw.value.size(), ru.ru_maxrss * 1024L);
  return 0;
}

}  // namespace

// The one-shot modes need their exact argument count; anything else, such as indent with one path,
// falls through to the benchmark runner.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "indent") == 0) return indentOnce(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "catalogue") == 0) return catalogueOnce(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
