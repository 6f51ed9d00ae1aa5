# Sourced by the benches. startNginx WORK ROOT [DIRECTIVE]: a static nginx over ROOT on the first of
# a few random ports of 127.0.0.1 that it can listen on, its configuration, pid, logs and temporary
# files under WORK, DIRECTIVE added to its server block; sets `port`, or exits when nginx does not
# start. stopNginx ends it.
startNginx() {
  nginxPid=$1/nginx.pid
  mkdir -p "$1/tmp"
  port=
  for attempt in 1 2 3 4 5 6 7 8; do
    candidate=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom) % 40000 ))
    cat >"$1/nginx.conf" <<CONF
worker_processes 4;
user root;
pid $nginxPid;
error_log $1/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $1/tmp/body;
  proxy_temp_path $1/tmp/proxy;
  fastcgi_temp_path $1/tmp/fastcgi;
  uwsgi_temp_path $1/tmp/uwsgi;
  scgi_temp_path $1/tmp/scgi;
  server {
    listen 127.0.0.1:$candidate;
    root $2;
    ${3:-}
  }
}
CONF
    if nginx -p "$1" -e "$1/error.log" -c "$1/nginx.conf" 2>>"$1/error.log"; then
      port=$candidate
      return 0
    fi
  done
  echo "nginx did not start; see $1/error.log" >&2
  exit 1
}

stopNginx() {
  if [ -n "${nginxPid:-}" ] && [ -f "$nginxPid" ]; then kill "$(cat "$nginxPid")" 2>/dev/null || true; fi
  rm -f "${nginxPid:-}"
}
