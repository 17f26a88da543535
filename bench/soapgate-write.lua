-- wrk request of bench/soapgate.sh: a SOAP write of 21.5 to channel 3.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/soap+xml; charset=utf-8"
wrk.body = '<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body><IOWrite><IOWriteChannel>3</IOWriteChannel><IOWriteValue>21.5</IOWriteValue></IOWrite></soap:Body></soap:Envelope>'
