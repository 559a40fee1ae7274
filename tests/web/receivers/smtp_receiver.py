#!/usr/bin/env python3
"""A mail server on loopback for the alerts' tests (aiosmtpd): prints "listening PORT" and saves
each message it accepts as OUT/<n>.json with its envelope, the login used, whether it came over
TLS, the message as received and its subject and body decoded (the body's lines end in \n).

  smtp_receiver.py --out DIR [--port N] [--tls none|starttls|implicit --cert PEM --key PEM]
                   [--user NAME --password WORD]
With --user, AUTH is required (and, with --tls starttls, only after STARTTLS)."""
import argparse
import asyncio
import email
import email.policy
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    count = [0]

    context = None
    if a.tls != "none":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(a.cert, a.key)

    def authenticator(server, session, envelope, mechanism, data):
        ok = (isinstance(data, LoginPassword) and data.login.decode() == a.user
              and data.password.decode() == a.password)
        return AuthResult(success=ok, auth_data=data.login.decode() if ok else None)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            raw = envelope.original_content or envelope.content
            message = email.message_from_bytes(raw, policy=email.policy.default)
            body = message.get_body(("plain",))
            over_tls = session.ssl is not None or (
                server.transport is not None
                and server.transport.get_extra_info("sslcontext") is not None)
            record = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "login": session.auth_data if session.authenticated else None,
                "tls": over_tls,
                "raw": raw.decode("utf-8", "replace"),
                "headers": [[k, str(v)] for k, v in message.items()],
                "subject": str(message["subject"]),
                "content_type": message.get_content_type(),
                "charset": message.get_content_charset(),
                # Its lines as a mail program shows them (MIME text is CRLF on the wire).
                "body": body.get_content().replace("\r\n", "\n") if body is not None else None,
            }
            count[0] += 1
            path = os.path.join(a.out, "%03d.json" % count[0])
            with open(path + ".part", "w", encoding="utf-8") as f:
                json.dump(record, f, ensure_ascii=False)
            os.rename(path + ".part", path)
            return "250 OK"

    def factory():
        kwargs = {"hostname": "localhost"}
        if a.tls == "starttls":
            kwargs.update(tls_context=context, require_starttls=True)
        if a.user:
            kwargs.update(authenticator=authenticator, auth_required=True,
                          auth_require_tls=a.tls == "starttls")
        return SMTP(Handler(), **kwargs)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, "127.0.0.1", a.port, ssl=context if a.tls == "implicit" else None))
    print("listening %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
