# A loopback HTTP upstream for view sessions: serves the files of a folder to
# requests that carry the session's credential in x-rovuvirod-session, and
# answers 403 to any other. Prints its port, then serves until killed.
# Usage: python3 view_upstream.py <folder> <credential>
import functools
import http.server
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, credential, **kwargs):
        self.credential = credential
        super().__init__(*args, **kwargs)

    def send_head(self):
        if self.headers.get("x-rovuvirod-session") != self.credential:
            self.send_error(403, "no session")
            return None
        return super().send_head()

    def log_message(self, *args):
        pass


def main():
    folder, credential = sys.argv[1], sys.argv[2]
    handler = functools.partial(Handler, directory=folder, credential=credential)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
