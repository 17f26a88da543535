-- wrk request of bench/soapgate.sh: a SOAP read of channel 3.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/soap+xml; charset=utf-8"
wrk.body = '<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body><IOReadRequest><IOReadRequestChannel>3</IOReadRequestChannel></IOReadRequest></soap:Body></soap:Envelope>'
