#!/usr/bin/python3
"""A gNMI server on Debian's python3-grpcio, for checking the agent's gNMI client against a
gRPC stack we did not write. The messages are declared here from the published gNMI field
numbers (not generated from the agent's own .proto).

Usage: gnmi_peer.py CERT KEY SCRIPT RECORD
SCRIPT: JSON {"gets": {path text: reply}, "set": reply}; reply: {"json": text} or
{"novalue": true} or {"code": grpc status name, "message": text} or {"stall": true}.
Unknown Get paths answer NOT_FOUND. Every call is appended to RECORD as one JSON line.
Prints "PORT <n>" once listening on 127.0.0.1.
"""
import base64
import json
import sys
import threading
import time
from concurrent import futures

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

F = descriptor_pb2.FieldDescriptorProto


def build_messages():
    fdp = descriptor_pb2.FileDescriptorProto(name="peer_gnmi.proto", package="gnmi", syntax="proto3")

    def msg(name, fields, nested=()):
        m = fdp.message_type.add(name=name)
        for n in nested:
            m.nested_type.add().CopyFrom(n)
        for fname, num, ftype, label, tname in fields:
            f = m.field.add(name=fname, number=num, type=ftype, label=label)
            if tname:
                f.type_name = tname
        return m

    OPT, REP = F.LABEL_OPTIONAL, F.LABEL_REPEATED
    enc = fdp.enum_type.add(name="Encoding")
    for i, n in enumerate(["JSON", "BYTES", "PROTO", "ASCII", "JSON_IETF"]):
        enc.value.add(name=n, number=i)
    key_entry = descriptor_pb2.DescriptorProto(name="KeyEntry")
    key_entry.field.add(name="key", number=1, type=F.TYPE_STRING, label=OPT)
    key_entry.field.add(name="value", number=2, type=F.TYPE_STRING, label=OPT)
    key_entry.options.map_entry = True
    msg("PathElem", [("name", 1, F.TYPE_STRING, OPT, None),
                     ("key", 2, F.TYPE_MESSAGE, REP, ".gnmi.PathElem.KeyEntry")], [key_entry])
    msg("Path", [("origin", 2, F.TYPE_STRING, OPT, None),
                 ("elem", 3, F.TYPE_MESSAGE, REP, ".gnmi.PathElem"),
                 ("target", 4, F.TYPE_STRING, OPT, None)])
    tv = msg("TypedValue", [("string_val", 1, F.TYPE_STRING, OPT, None),
                            ("json_val", 10, F.TYPE_BYTES, OPT, None),
                            ("json_ietf_val", 11, F.TYPE_BYTES, OPT, None)])
    tv.oneof_decl.add(name="value")
    for f in tv.field:
        f.oneof_index = 0
    msg("Update", [("path", 1, F.TYPE_MESSAGE, OPT, ".gnmi.Path"),
                   ("val", 3, F.TYPE_MESSAGE, OPT, ".gnmi.TypedValue")])
    msg("Notification", [("timestamp", 1, F.TYPE_INT64, OPT, None),
                         ("prefix", 2, F.TYPE_MESSAGE, OPT, ".gnmi.Path"),
                         ("update", 4, F.TYPE_MESSAGE, REP, ".gnmi.Update"),
                         ("delete", 5, F.TYPE_MESSAGE, REP, ".gnmi.Path")])
    dt = descriptor_pb2.EnumDescriptorProto(name="DataType")
    for i, n in enumerate(["ALL", "CONFIG", "STATE", "OPERATIONAL"]):
        dt.value.add(name=n, number=i)
    g = msg("GetRequest", [("prefix", 1, F.TYPE_MESSAGE, OPT, ".gnmi.Path"),
                           ("path", 2, F.TYPE_MESSAGE, REP, ".gnmi.Path"),
                           ("type", 3, F.TYPE_ENUM, OPT, ".gnmi.GetRequest.DataType"),
                           ("encoding", 5, F.TYPE_ENUM, OPT, ".gnmi.Encoding")])
    g.enum_type.add().CopyFrom(dt)
    msg("GetResponse", [("notification", 1, F.TYPE_MESSAGE, REP, ".gnmi.Notification")])
    msg("SetRequest", [("prefix", 1, F.TYPE_MESSAGE, OPT, ".gnmi.Path"),
                       ("delete", 2, F.TYPE_MESSAGE, REP, ".gnmi.Path"),
                       ("replace", 3, F.TYPE_MESSAGE, REP, ".gnmi.Update"),
                       ("update", 4, F.TYPE_MESSAGE, REP, ".gnmi.Update")])
    msg("SetResponse", [("timestamp", 4, F.TYPE_INT64, OPT, None)])
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fdp)
    factory = message_factory.MessageFactory(pool)
    return {n: factory.GetPrototype(pool.FindMessageTypeByName("gnmi." + n))
            for n in ["GetRequest", "GetResponse", "SetRequest", "SetResponse"]}


M = build_messages()


def path_text(p):
    out = ""
    for e in p.elem:
        out += "/" + e.name + "".join("[%s=%s]" % (k, e.key[k]) for k in sorted(e.key))
    return out or "/"


def path_json(p):
    return [{"name": e.name, "keys": dict(e.key)} for e in p.elem]


class Peer:
    def __init__(self, script, record):
        self.script = script
        self.record = record
        self.lock = threading.Lock()

    def note(self, ctx, entry):
        md = {}
        for k, v in ctx.invocation_metadata():
            md.setdefault(k, []).append(v)
        entry["username"] = md.get("username", [None])
        entry["password"] = md.get("password", [None])
        entry["remaining"] = ctx.time_remaining()
        with self.lock, open(self.record, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, ctx, reply):
        if reply.get("stall"):
            while ctx.is_active():
                time.sleep(0.01)
            return False
        code = reply.get("code")
        if code:
            ctx.abort(getattr(grpc.StatusCode, code), reply.get("message", ""))
        return True

    def get(self, req, ctx):
        paths = [path_text(p) for p in req.path]
        self.note(ctx, {"method": "Get", "paths": paths, "elems": [path_json(p) for p in req.path],
                        "type": req.type, "encoding": req.encoding,
                        "has_prefix": req.HasField("prefix")})
        reply = self.script.get("gets", {}).get(paths[0] if len(paths) == 1 else "",
                                                {"code": "NOT_FOUND", "message": "no such path"})
        resp = M["GetResponse"]()
        if not self.answer(ctx, reply):
            return resp
        if not reply.get("novalue"):
            u = resp.notification.add().update.add()
            u.path.CopyFrom(req.path[0])
            u.val.json_ietf_val = reply.get("json", "").encode()
        return resp

    def set(self, req, ctx):
        self.note(ctx, {"method": "Set",
                        "updates": [{"path": path_text(u.path), "elems": path_json(u.path),
                                     "kind": u.val.WhichOneof("value"),
                                     "bytes": base64.b64encode(u.val.json_ietf_val).decode()}
                                    for u in req.update],
                        "deletes": [path_text(p) for p in req.delete],
                        "replace": len(req.replace), "has_prefix": req.HasField("prefix")})
        self.answer(ctx, self.script.get("set", {}))
        return M["SetResponse"]()


def main():
    cert, key, script_file, record = sys.argv[1:5]
    with open(script_file) as f:
        script = json.load(f)
    peer = Peer(script, record)
    handler = grpc.method_handlers_generic_handler("gnmi.gNMI", {
        "Get": grpc.unary_unary_rpc_method_handler(
            peer.get, request_deserializer=M["GetRequest"].FromString,
            response_serializer=M["GetResponse"].SerializeToString),
        "Set": grpc.unary_unary_rpc_method_handler(
            peer.set, request_deserializer=M["SetRequest"].FromString,
            response_serializer=M["SetResponse"].SerializeToString),
    })
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((handler,))
    with open(cert, "rb") as c, open(key, "rb") as k:
        creds = grpc.ssl_server_credentials([(k.read(), c.read())])
    port = server.add_secure_port("127.0.0.1:0", creds)
    server.start()
    print("PORT %d" % port, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
