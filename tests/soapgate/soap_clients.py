#!/usr/bin/env python3
"""Calls soapgate through a stock SOAP toolkit with the shipped WSDL, as an integrator would.

    soap_clients.py zeep|suds WSDL URL CALL...

Each CALL is "read:CHANNEL" or "write:CHANNEL:VALUE"; the calls are made in order through the
toolkit's generated service (operations IORead and IOWrite, the address given as URL), and one
line per call is printed: "read CHANNEL VALUE" or "write CHANNEL VALUE ANSWER", the numbers as
the toolkit returned them. Exit status 0 when every call returned, 1 at the first failure."""
import sys


def zeep_service(wsdl, url):
    import zeep

    client = zeep.Client(wsdl)
    service = client.create_service("{urn:gateway-tools:soapgate}SoapgateBinding", url)
    return (lambda channel: service.IORead(IOReadRequestChannel=channel),
            lambda channel, value: service.IOWrite(IOWriteChannel=channel, IOWriteValue=value))


def suds_service(wsdl, url):
    import suds.client

    client = suds.client.Client("file://" + wsdl, location=url, cache=None)
    return (lambda channel: client.service.IORead(channel),
            lambda channel, value: client.service.IOWrite(channel, value))


TOOLKITS = {"zeep": zeep_service, "suds": suds_service}


def main():
    toolkit, wsdl, url, calls = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    read, write = TOOLKITS[toolkit](wsdl, url)
    for call in calls:
        kind, *args = call.split(":")
        channel = int(args[0])
        try:
            if kind == "read":
                print(f"read {channel} {float(read(channel))!r}", flush=True)
            else:
                value = float(args[1])
                print(f"write {channel} {value!r} {float(write(channel, value))!r}", flush=True)
        except Exception as e:  # the toolkit's own exceptions differ; report any
            print(f"{call} failed: {type(e).__name__}: {e}", file=sys.stderr)
            sys.exit(1)


if __name__ == "__main__":
    main()
