#!/usr/bin/env python3
"""A hostile home router for iidcc's gateway worker, run inside the router's namespace: it
answers UPnP discovery and NAT-PMP on the lan side the way a broken or malicious gateway might.

    fake_gateway.py LAN_ADDRESS MODE    MODE: address=A.B.C.D (reports A.B.C.D as its outside
                                        address), malformed, huge, silent

It runs until it is ended by its PID.
"""
import socket
import struct
import sys
import threading

SSDP_GROUP, SSDP_PORT, HTTP_PORT, NATPMP_PORT = "239.255.255.250", 1900, 5000, 5351
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
HUGE_BYTES = 64 * 1024 * 1024

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<controlURL>/ctl/CmnIfCfg</controlURL><SCPDURL>/cif.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>%s</serviceType>
<controlURL>/ctl/IPConn</controlURL><SCPDURL>/ip.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>""" % SERVICE


def soap(action, body):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
            ' s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>'
            % (action, SERVICE, body, action))


class Gateway:
    def __init__(self, lan, mode):
        self.lan, self.mode = lan, mode
        self.address = mode.split("=", 1)[1] if mode.startswith("address=") else "44.77.0.1"

    def ssdp(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("", SSDP_PORT))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        socket.inet_aton(SSDP_GROUP) + socket.inet_aton(self.lan))
        while True:
            data, peer = sock.recvfrom(2048)
            if not data.startswith(b"M-SEARCH"):
                continue
            st = b"upnp:rootdevice"
            for line in data.split(b"\r\n"):
                if line.lower().startswith(b"st:"):
                    st = line[3:].strip()
            sock.sendto(b"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                        b"\r\nUSN: uuid:00000000-0000-0000-0000-000000000001::" + st +
                        b"\r\nEXT:\r\nSERVER: fake/1 UPnP/1.1 fake/1\r\nLOCATION: http://" +
                        self.lan.encode() + b":%d/rootDesc.xml\r\n\r\n" % HTTP_PORT, peer)

    def http(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.lan, HTTP_PORT))
        listener.listen(16)
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def serve(self, connection):
        with connection:
            request = b""
            while b"\r\n\r\n" not in request and len(request) < 65536:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                request += chunk
            if self.mode == "silent":
                threading.Event().wait(600)
                return
            head, _, body = request.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            while len(body) < length:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                body += chunk
            try:
                if head.startswith(b"GET"):
                    self.describe(connection)
                else:
                    self.control(connection, head)
            except OSError:
                pass

    def describe(self, connection):
        if self.mode == "huge":
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: "
                               b"%d\r\n\r\n" % HUGE_BYTES)
            piece = (b"<serviceList>" + b"<service><serviceType>" + b"x" * 4000 +
                     b"</serviceType></service>") * 16
            sent = 0
            while sent < HUGE_BYTES:
                connection.sendall(piece)
                sent += len(piece)
            return
        text = DESCRIPTION.encode()
        if self.mode == "malformed":
            text = b"<root><device><<deviceType>>\x00\xff&&;<controlURL>" + b"\xfe" * 3000
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: "
                           b"%d\r\nConnection: close\r\n\r\n" % len(text) + text)

    def control(self, connection, head):
        action = head.split(b"#", 1)[1].split(b'"', 1)[0].decode() if b"#" in head else ""
        bodies = {"GetStatusInfo": "<NewConnectionStatus>Connected</NewConnectionStatus>"
                                   "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
                                   "<NewUptime>100</NewUptime>",
                  "GetExternalIPAddress": "<NewExternalIPAddress>%s</NewExternalIPAddress>"
                                          % self.address}
        text = soap(action, bodies.get(action, "")).encode()
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: "
                           b"%d\r\nConnection: close\r\n\r\n" % len(text) + text)

    def natpmp(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((self.lan, NATPMP_PORT))
        while True:
            data, peer = sock.recvfrom(64)
            if self.mode in ("silent", "huge") or len(data) < 2:
                continue
            if self.mode == "malformed":
                sock.sendto(b"\x00\x80", peer)
                continue
            if data[1] == 0:
                sock.sendto(struct.pack("!BBHI4s", 0, 128, 0, 100,
                                        socket.inet_aton(self.address)), peer)
            elif len(data) >= 12:
                _, op, _, private, public, lifetime = struct.unpack("!BBHHHI", data[:12])
                sock.sendto(struct.pack("!BBHIHHI", 0, 128 + op, 0, 100, private,
                                        public or private, lifetime), peer)


def main():
    gateway = Gateway(sys.argv[1], sys.argv[2])
    for serve in (gateway.ssdp, gateway.http, gateway.natpmp):
        threading.Thread(target=serve, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
