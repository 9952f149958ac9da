"""An FTP server on 127.0.0.1 for the provider tests.

Usage: ftpserver.py ROOT anonymous|refuse
Prints the port it listens on, then serves until it is killed. "refuse" knows no anonymous
user, so every login fails (at once: no delay after a failed login).
"""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    root, mode = sys.argv[1], sys.argv[2]
    authorizer = DummyAuthorizer()
    if mode == "anonymous":
        authorizer.add_anonymous(root)
    else:
        authorizer.add_user("someone", "secret", root)
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.auth_failed_timeout = 0
    server = FTPServer(("127.0.0.1", 0), handler)
    print(server.address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
