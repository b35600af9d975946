"""The tracker of vossad.exe under Wine: the Linux build's process tests of the tracker run against
it: the state file saved and restored across a restart (written to a temporary file and moved over
the old one), compact answers and scrape, the metrics page (the process figures from the Windows
calls), every new setting off by default, the client address from a trusted proxy, and slow clients."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, ".."))
# The module runs the Linux build's tests against vossad.exe under Wine.
from wine import stop_windows_vossad as tearDownModule, use_windows_vossad as setUpModule  # noqa: E402,F401
import compact_scrape_test  # noqa: E402
import fault_slow_clients_test  # noqa: E402
import metrics_test  # noqa: E402
import new_settings_off_test  # noqa: E402
import tracker_state_test  # noqa: E402
import trusted_proxy_test  # noqa: E402


# unittest runs a class under the setUpModule of the module that defines it, so the Linux build's
# classes are subclassed here: imported as they are, they would start the Linux vossad.
class CompactAnswers(compact_scrape_test.CompactAnswers):
    pass


class Scrape(compact_scrape_test.Scrape):
    pass


class SlowClientTest(fault_slow_clients_test.SlowClientTest):
    pass


class Metrics(metrics_test.Metrics):
    pass


class NewSettingsOff(new_settings_off_test.NewSettingsOff):
    pass


class BehindHaproxy(trusted_proxy_test.BehindHaproxy):
    pass


class TrustedProxyHeaders(trusted_proxy_test.TrustedProxyHeaders):
    pass


class StateFile(tracker_state_test.StateFile):
    @unittest.skip("Wine's file calls reach the system through its wineserver, where strace on the "
                   "program cannot fail them")
    def test_a_save_killed_at_any_step_leaves_the_previous_file(self):
        pass


if __name__ == "__main__":
    unittest.main()
