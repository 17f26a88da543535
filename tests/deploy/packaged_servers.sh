# Shell helpers of the package checks (deb_test.sh, install_purge.sh), for the scripts they run
# in private mount and network namespaces. Sourced, not run.
#
#   start_packaged_servers STANDIN WORK [LIGHTTPD_OUT]
#       starts the data-server stand-in STANDIN (its output in WORK/standin.log) and lighttpd
#       with Debian's configuration (its output in LIGHTTPD_OUT, else where the script's own
#       goes), stops both when the script ends, and waits (at most 10 s) until the stand-in has
#       loaded its points and lighttpd takes connections on port 80
#   soap BODY
#       posts a SOAP envelope with BODY to http://127.0.0.1/soapgate and prints the answer

start_packaged_servers() {
    local standin_program=$1 work=$2
    "$standin_program" >"$work/standin.log" 2>&1 &
    standin=$!
    if [ $# -ge 3 ]; then
        lighttpd -D -f /etc/lighttpd/lighttpd.conf >"$3" 2>&1 &
    else
        lighttpd -D -f /etc/lighttpd/lighttpd.conf &
    fi
    httpd=$!
    trap 'kill $httpd $standin 2>/dev/null; wait || true' EXIT
    for _ in $(seq 100); do
        grep -q "objects on" "$work/standin.log" && (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null &&
            break
        sleep 0.1
    done
}

soap() {
    curl -sS --max-time 20 -H "Content-Type: application/soap+xml; charset=utf-8" \
        --data-binary "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>$1</soap:Body></soap:Envelope>" \
        http://127.0.0.1/soapgate
}
