"""The UDP tracker front of vossad.exe under Wine (the Windows datagram calls): the Linux build's
process tests of it run against the Windows build: nothing on UDP with the setting off; connect,
announce and scrape into the same swarms as HTTP announces, over IPv4 and IPv6; refusals as error
answers; no answer to a wrong connection id or a short or oversized datagram; statistics rows and the
state file."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, ".."))
from udp_tracker import udp_ports_of  # noqa: E402
from wine import stop_windows_vossad as tearDownModule, use_windows_vossad as setUpModule  # noqa: E402,F401
from wine import windows_vossad_prefix  # noqa: E402
import udp_tracker_test  # noqa: E402


class UnderWine:
    def setUp(self):
        super().setUp()
        # The wineserver holds the sockets of every program of the prefix: one of Wine's own, or one
        # of a program that has just ended, may be there before the test starts its tracker, and is
        # not the tracker's.
        self.ports_before = udp_ports_of(windows_vossad_prefix().server_pid)

    def udp_ports(self, tracker):
        # A Wine program's sockets are objects of its wineserver, which holds their descriptors; the
        # program itself has one only while it uses it.
        return udp_ports_of(tracker.process.pid, windows_vossad_prefix().server_pid) - self.ports_before


# unittest runs a class under the setUpModule of the module that defines it, so the Linux build's
# classes are subclassed here: imported as they are, they would start the Linux vossad.
class SettingOff(UnderWine, udp_tracker_test.SettingOff):
    pass


class UdpAnnounces(UnderWine, udp_tracker_test.UdpAnnounces):
    pass


class UdpStatistics(udp_tracker_test.UdpStatistics):
    pass


if __name__ == "__main__":
    unittest.main()
