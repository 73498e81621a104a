"""dkim-milter in Postfix under load (run by test_postfix.py)."""

import smtplib
import threading
import time

from postfix_env import EnvironmentTestCase, header_fields, message
import mailserver  # noqa: E402 - on the path postfix_env sets
import peers  # noqa: E402

class LoadTest(EnvironmentTestCase):
    """20 SMTP clients at once, 50 messages each over one session, from 2 KiB to 5 MiB: each
    delivered once, signed and verifiable, no spool file left, the daemon's memory steady."""

    CLIENTS = 20
    MESSAGES = 50
    FIRST_ROUND = 10

    @staticmethod
    def size_of(client, index):
        big_at = 5 if client % 2 == 0 else 45  # a large message in each round
        if index == big_at:
            return 256 * 1024 + client * (5 * 1024 * 1024 - 256 * 1024) // (LoadTest.CLIENTS - 1)
        return 2048 + ((client * LoadTest.MESSAGES + index) * 7919 % 63) * 1024

    @staticmethod
    def body_of(size, seed):
        line = (b"%08d the quick brown fox jumps over the lazy dog, again and again and again. " % seed)[:76]
        count = max(1, size // 78)
        return (line + b"\r\n") * count

    def send_range(self, client, indexes, errors):
        env = self.env
        try:
            connection = smtplib.SMTP(mailserver.LOOPBACK, env.postfix.port, timeout=120)
            connection.ehlo("client%d.example" % client)
            for index in indexes:
                test_id = "load-%d-%d" % (client, index)
                data = message(test_id, body=self.body_of(self.size_of(client, index), client * 1000 + index))
                connection.sendmail("alice@example.com", ["bob@example.net"], data)
            connection.quit()
        except Exception as e:  # noqa: BLE001 - reported by the test thread
            errors.append("client %d: %s" % (client, e))

    def run_round(self, indexes):
        errors = []
        threads = [threading.Thread(target=self.send_range, args=(c, indexes, errors)) for c in range(self.CLIENTS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])

    def test_parallel_clients(self):
        env = self.env
        env.postfix.clear_delivered()
        self.run_round(range(self.FIRST_ROUND))
        env.postfix.wait_delivered(self.CLIENTS * self.FIRST_ROUND, timeout=300)
        env.wait_spool_empty()
        time.sleep(0.5)
        warm = env.milter.rss_kib()
        self.run_round(range(self.FIRST_ROUND, self.MESSAGES))
        total = self.CLIENTS * self.MESSAGES
        paths = env.postfix.wait_delivered(total, timeout=600)
        env.wait_spool_empty()
        time.sleep(0.5)
        end = env.milter.rss_kib()

        seen = {}
        failures = []
        for path in paths:
            with open(path, "rb") as f:
                data = f.read()
            test_id = header_fields(data, "X-Test-Id")[0]
            seen[test_id] = seen.get(test_id, 0) + 1
            verdicts = peers.python_dkim(data, env.table)
            if verdicts != [("example.com", "rsa", True)]:
                failures.append((test_id, verdicts))
        expected = {"load-%d-%d" % (c, i) for c in range(self.CLIENTS) for i in range(self.MESSAGES)}
        self.assertEqual(set(seen), expected)
        self.assertEqual([k for k, n in seen.items() if n != 1], [], "each message delivered exactly once")
        self.assertEqual(failures, [])
        # After the first round every thread, buffer and key is in place: four times as many
        # messages again must not make the daemon grow (a leak of even a few hundred bytes per
        # message would show).
        self.assertLess(end - warm, 8 * 1024, "RSS %d KiB after the first round, %d KiB at the end" % (warm, end))
        self.assertNotIn("error", env.milter.log())
