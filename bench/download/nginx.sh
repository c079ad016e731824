# Sourced by the download benchmarks: a throw-away CA, nginx serving a folder
# over HTTPS on 127.0.0.1, and the clean-up of both.
#
#   bench_tls "$WORK"                       # $WORK/ca.pem, $WORK/server.pem
#   bench_nginx "$WORK" "$WWW" 'limit_rate 8m;'   # sets NGINX_PID and NGINX_PORT
#   free_port                               # prints a free loopback port

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

bench_tls() {
  /usr/bin/python3 - "$1" <<'PY'
import sys, trustme
ca = trustme.CA()
ca.cert_pem.write_to_path(sys.argv[1] + "/ca.pem")
cert = ca.issue_cert("127.0.0.1", "localhost")
cert.private_key_and_cert_chain_pem.write_to_path(sys.argv[1] + "/server.pem")
PY
}

bench_nginx() {  # $1 work folder, $2 document root, $3 extra server directives
  local work=$1
  NGINX_PORT=$(free_port)
  mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 10000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.pem;
    root $2;
    $3
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  NGINX_PID=$!
  for _ in $(seq 50); do  # up once it answers at all
    [ "$(curl -s -o /dev/null -w '%{http_code}' --cacert "$work/ca.pem" \
         "https://127.0.0.1:$NGINX_PORT/")" != 000 ] && return 0
    sleep 0.1
  done
  echo "nginx did not start" >&2
  return 1
}
