"""The listening server of vossad.exe under Wine: the Linux build's server tests (settings, start-up
failures, the idle sweep, the full 64-socket table, bursts, the wait between turns) run against it,
with the Winsock error code where the Linux test names an errno; left out are the system-call fault
injections of the Linux build and the tests that need port 6969 in a private network namespace."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, ".."))
# The module runs the Linux build's tests against vossad.exe under Wine.
from wine import stop_windows_vossad as tearDownModule, use_windows_vossad as setUpModule  # noqa: E402,F401
import http_server_test  # noqa: E402

# Winsock's "address already in use".
WSAEADDRINUSE = 10048


# Wine's sockets are made by the wineserver, in its own network namespace: a private namespace
# around vossad.exe would not keep port 6969 apart from this host's.
NO_PRIVATE_NETWORK = "Wine's sockets live in the wineserver's network namespace, not a private one"


class Settings(http_server_test.Settings):
    @unittest.skip(NO_PRIVATE_NETWORK)
    def test_without_a_configuration_file_listens_on_6969_and_saves_the_defaults(self):
        pass

    @unittest.skip(NO_PRIVATE_NETWORK)
    def test_port_below_one_is_replaced_by_6969_and_saved(self):
        pass


class FatalStart(http_server_test.FatalStart):
    # Winsock's code. The port-in-use case also guards the listening socket's options: with
    # SO_REUSEADDR, Windows would let the tracker bind a port another program listens on.
    ADDRESS_IN_USE = WSAEADDRINUSE

    @unittest.skip("strace makes Linux system calls fail; Winsock is not reached that way")
    def test_socket_and_listen_failures(self):
        pass

    @unittest.skip("the protocols database of Linux plays no part on Windows")
    def test_starts_without_a_protocols_database(self):
        pass


class Connections(http_server_test.Connections):
    pass


class Waiting(http_server_test.Waiting):
    pass


if __name__ == "__main__":
    unittest.main()
