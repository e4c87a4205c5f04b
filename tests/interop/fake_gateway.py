#!/usr/bin/env python3
"""A hostile home router for iidcc's gateway worker, run inside the router's namespace: it
answers UPnP discovery and NAT-PMP on the lan side the way a broken or malicious gateway might.

    fake_gateway.py LAN_ADDRESS MODE [LOG]
        MODE: address=A.B.C.D (reports A.B.C.D as its outside address), malformed, huge,
              silent; or a working gateway that fails for a while: fail-once (refuses the
              first mapping asked of it, by UPnP (501) and by NAT-PMP (network failure), then
              maps), keep-once (refuses the first removal (501), then removes)
        LOG: a file that gets a line per mapping asked for or removed: "add PORT", "delete
              PORT", "refused add PORT", "refused delete PORT"

It runs until it is ended by its PID.
"""
import re
import socket
import struct
import sys
import threading

SSDP_GROUP, SSDP_PORT, HTTP_PORT, NATPMP_PORT = "239.255.255.250", 1900, 5000, 5351
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
FAULT = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
         ' s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
         '<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
         '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
         '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body>'
         '</s:Envelope>')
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
    def __init__(self, lan, mode, log):
        self.lan, self.mode, self.log = lan, mode, log
        self.address = mode.split("=", 1)[1] if mode.startswith("address=") else "44.77.0.1"
        self.lock = threading.Lock()
        self.table = {}  # external port -> (internal client, description)
        # what is still to fail once
        self.refuse = {"add"} if mode == "fail-once" else {"delete"} if mode == "keep-once" else set()
        self.refuse_natpmp = mode == "fail-once"

    def note(self, line):
        if self.log:
            with open(self.log, "a") as f:
                f.write(line + "\n")

    def refused(self, what):
        """whether WHAT ("add", "delete") fails this time: each scripted failure comes once"""
        with self.lock:
            if what in self.refuse:
                self.refuse.discard(what)
                return True
            return False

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
                    self.control(connection, head, body)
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

    def control(self, connection, head, body):
        action = head.split(b"#", 1)[1].split(b'"', 1)[0].decode() if b"#" in head else ""
        field = lambda name: (re.search(r"<%s>([^<]*)</%s>" % (name, name),
                                        body.decode("utf-8", "replace")) or [None, ""])[1]
        bodies = {"GetStatusInfo": "<NewConnectionStatus>Connected</NewConnectionStatus>"
                                   "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
                                   "<NewUptime>100</NewUptime>",
                  "GetExternalIPAddress": "<NewExternalIPAddress>%s</NewExternalIPAddress>"
                                          % self.address}
        port = field("NewExternalPort")
        if action in ("AddPortMapping", "DeletePortMapping"):
            what = "add" if action == "AddPortMapping" else "delete"
            if self.refused(what):
                self.note("refused %s %s" % (what, port))
                return self.reply(connection, FAULT % (501, "Action Failed"), 500)
            with self.lock:
                if what == "add":
                    self.table[port] = (field("NewInternalClient"),
                                        field("NewPortMappingDescription"))
                elif self.table.pop(port, None) is None:
                    return self.reply(connection, FAULT % (714, "NoSuchEntryInArray"), 500)
            self.note("%s %s" % (what, port))
        elif action == "GetGenericPortMappingEntry":
            with self.lock:
                entries = sorted(self.table.items())
            index = int(field("NewPortMappingIndex") or "0")
            if index >= len(entries):
                return self.reply(connection, FAULT % (713, "SpecifiedArrayIndexInvalid"), 500)
            external, (client, description) = entries[index]
            bodies[action] = ("<NewRemoteHost></NewRemoteHost><NewExternalPort>%s"
                              "</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>"
                              "%s</NewInternalPort><NewInternalClient>%s</NewInternalClient>"
                              "<NewEnabled>1</NewEnabled><NewPortMappingDescription>%s"
                              "</NewPortMappingDescription><NewLeaseDuration>0"
                              "</NewLeaseDuration>" % (external, external, client, description))
        self.reply(connection, soap(action, bodies.get(action, "")))

    def reply(self, connection, text, status=200):
        text = text.encode()
        reason = b"OK" if status == 200 else b"Internal Server Error"
        connection.sendall(b"HTTP/1.1 %d %s\r\nContent-Type: text/xml\r\nContent-Length: "
                           b"%d\r\nConnection: close\r\n\r\n" % (status, reason, len(text)) + text)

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
                failing, self.refuse_natpmp = self.refuse_natpmp and lifetime != 0, False
                sock.sendto(struct.pack("!BBHIHHI", 0, 128 + op, 3 if failing else 0, 100, private,
                                        public or private, lifetime), peer)


def main():
    gateway = Gateway(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)
    for serve in (gateway.ssdp, gateway.http, gateway.natpmp):
        threading.Thread(target=serve, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
