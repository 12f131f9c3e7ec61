"""A bare PC/SC exchange through the same pcscd and virtual reader as the
program's: one transaction holding one SELECT of the TaxCore applet, through
libpcsclite by ctypes. Its time less the card's busy time for it is the
transport every card operation pays (pcscd's messages, the reader driver,
the virtual card's socket) before any of the program's own work."""

import ctypes
import ctypes.util
import os
import time

SCARD_SCOPE_USER = 0
SCARD_SHARE_SHARED = 2
SCARD_PROTOCOL_T1 = 2
SCARD_LEAVE_CARD = 0
SELECT = bytes.fromhex("00A4040010") + bytes.fromhex("A000000748464A49") + b"-TaxCore"

# pcsc-lite on Linux: DWORD and LONG are the C long.
DWORD = ctypes.c_ulong
LONG = ctypes.c_long


class IoRequest(ctypes.Structure):
    _fields_ = [("dwProtocol", ctypes.c_ulong), ("cbPciLength", ctypes.c_ulong)]


class BareCard:
    """A shared connection to the reader whose card answers the SELECT.
    REQUIRES: PCSCLITE_CSOCK_NAME names the private pcscd before the first
    instance (the library reads it once)."""

    def __init__(self, socket_path):
        os.environ["PCSCLITE_CSOCK_NAME"] = socket_path
        self.lib = ctypes.CDLL(ctypes.util.find_library("pcsclite") or "libpcsclite.so.1")
        self.context = LONG()
        self._check(self.lib.SCardEstablishContext(DWORD(SCARD_SCOPE_USER), None, None, ctypes.byref(self.context)))
        size = DWORD()
        self._check(self.lib.SCardListReaders(self.context, None, None, ctypes.byref(size)))
        names = ctypes.create_string_buffer(size.value)
        self._check(self.lib.SCardListReaders(self.context, None, names, ctypes.byref(size)))
        self.pci = IoRequest(SCARD_PROTOCOL_T1, ctypes.sizeof(IoRequest))
        self.handle = None
        for name in names.raw[:size.value].split(b"\0"):
            if not name:
                continue
            handle, protocol = LONG(), DWORD()
            if self.lib.SCardConnect(self.context, name, DWORD(SCARD_SHARE_SHARED), DWORD(SCARD_PROTOCOL_T1),
                                     ctypes.byref(handle), ctypes.byref(protocol)) != 0:
                continue
            self.handle = handle
            if self._transmit().endswith(b"\x90\x00"):
                return
            self.lib.SCardDisconnect(handle, DWORD(SCARD_LEAVE_CARD))
            self.handle = None
        raise RuntimeError("no reader holds a card with the TaxCore applet")

    @staticmethod
    def _check(rc):
        if rc != 0:
            raise RuntimeError("PC/SC error 0x%08X" % (rc & 0xFFFFFFFF))

    def _transmit(self):
        answer = ctypes.create_string_buffer(258)
        length = DWORD(len(answer))
        self._check(self.lib.SCardTransmit(self.handle, ctypes.byref(self.pci), SELECT, DWORD(len(SELECT)), None,
                                           answer, ctypes.byref(length)))
        return answer.raw[:length.value]

    def exchange_ns(self):
        """One transaction with one SELECT, timed."""
        start = time.perf_counter_ns()
        self._check(self.lib.SCardBeginTransaction(self.handle))
        try:
            self._transmit()
        finally:
            self._check(self.lib.SCardEndTransaction(self.handle, DWORD(SCARD_LEAVE_CARD)))
        return time.perf_counter_ns() - start

    def close(self):
        if self.handle is not None:
            self.lib.SCardDisconnect(self.handle, DWORD(SCARD_LEAVE_CARD))
            self.handle = None
        self.lib.SCardReleaseContext(self.context)
