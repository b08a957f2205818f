"""A small NBD server (fixed newstyle handshake; READ, WRITE, FLUSH, TRIM, DISC) over a Unix
socket, serving one image file to QEMU. Each request goes to the file at once (nothing is cached
here), and a listener hears of every write and read as it is served, so that a board sees each
write when the guest makes it."""

import os
import socket
import struct
import threading

NBDMAGIC = 0x4E42444D41474943
IHAVEOPT = 0x49484156454F5054
REPLY_MAGIC = 0x3E889045565A9
REQUEST_MAGIC = 0x25609513
SIMPLE_REPLY_MAGIC = 0x67446698

FLAG_FIXED_NEWSTYLE = 1
FLAG_NO_ZEROES = 2
OPT_EXPORT_NAME, OPT_ABORT, OPT_INFO, OPT_GO = 1, 2, 6, 7
REP_ACK, REP_INFO, REP_ERR_UNSUP = 1, 3, 0x80000001
INFO_EXPORT = 0
TRANSMISSION_FLAGS = 1 | 4 | 32  # HAS_FLAGS, SEND_FLUSH, SEND_TRIM
CMD_READ, CMD_WRITE, CMD_DISC, CMD_FLUSH, CMD_TRIM = 0, 1, 2, 3, 4
EIO, EINVAL = 5, 22


class Listener:
    """What a server tells of its requests; the board overrides these."""

    def refuses_io(self):
        """True while the stick is off the bus: a request then fails with EIO, unapplied."""
        return False

    def wrote(self, offset, length):
        """Called after a write reached the file, before its reply."""

    def read(self, offset, length):
        """Called before a read is served."""


def receive(conn, size):
    data = bytearray()
    while len(data) < size:
        piece = conn.recv(size - len(data))
        if not piece:
            raise ConnectionError("the client closed")
        data += piece
    return bytes(data)


class Server:
    """Serves IMAGE on a Unix socket at PATH, one client at a time, until close()."""

    def __init__(self, path, image, listener=None):
        self.path = path
        self.image = image
        self.listener = listener or Listener()
        self.fd = os.open(image, os.O_RDWR)
        self.size = os.fstat(self.fd).st_size
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(4)
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            with conn:
                if self._handshake(conn):
                    self._transmission(conn)
        except (ConnectionError, OSError):
            pass

    def _handshake(self, conn):
        """The fixed newstyle negotiation; True once the client chose the export."""
        conn.sendall(struct.pack(">QQH", NBDMAGIC, IHAVEOPT, FLAG_FIXED_NEWSTYLE | FLAG_NO_ZEROES))
        (client_flags,) = struct.unpack(">I", receive(conn, 4))
        no_zeroes = bool(client_flags & FLAG_NO_ZEROES)
        while True:
            magic, option, length = struct.unpack(">QII", receive(conn, 16))
            if magic != IHAVEOPT:
                return False
            data = receive(conn, length)
            if option == OPT_EXPORT_NAME:
                conn.sendall(struct.pack(">QH", self.size, TRANSMISSION_FLAGS))
                if not no_zeroes:
                    conn.sendall(b"\0" * 124)
                return True
            if option in (OPT_GO, OPT_INFO):
                info = struct.pack(">HQH", INFO_EXPORT, self.size, TRANSMISSION_FLAGS)
                self._option_reply(conn, option, REP_INFO, info)
                self._option_reply(conn, option, REP_ACK)
                if option == OPT_GO:
                    return True
            elif option == OPT_ABORT:
                self._option_reply(conn, option, REP_ACK)
                return False
            else:
                self._option_reply(conn, option, REP_ERR_UNSUP)

    @staticmethod
    def _option_reply(conn, option, kind, data=b""):
        conn.sendall(struct.pack(">QIII", REPLY_MAGIC, option, kind, len(data)) + data)

    def _transmission(self, conn):
        while True:
            magic, _, kind, handle, offset, length = struct.unpack(">IHHQQI", receive(conn, 28))
            if magic != REQUEST_MAGIC:
                return
            if kind == CMD_DISC:
                return
            payload = receive(conn, length) if kind == CMD_WRITE else b""
            error, data = self._request(kind, offset, length, payload)
            conn.sendall(struct.pack(">IIQ", SIMPLE_REPLY_MAGIC, error, handle) + data)

    def _request(self, kind, offset, length, payload):
        """Carries out one request: its error number and the data of a read."""
        if kind in (CMD_READ, CMD_WRITE, CMD_TRIM) and offset + length > self.size:
            return EINVAL, b""
        if kind in (CMD_READ, CMD_WRITE) and self.listener.refuses_io():
            return EIO, b""
        if kind == CMD_READ:
            self.listener.read(offset, length)
            return 0, os.pread(self.fd, length, offset)
        if kind == CMD_WRITE:
            os.pwrite(self.fd, payload, offset)
            self.listener.wrote(offset, length)
            return 0, b""
        if kind in (CMD_FLUSH, CMD_TRIM):
            return 0, b""
        return EINVAL, b""

    def close(self):
        self.closed = True
        self.sock.close()
        os.close(self.fd)
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
