"""dkim-milter in Postfix as a service: its user, socket, PID file, reload and stop (run by
test_postfix.py)."""

import os
import re
import signal
import stat

from postfix_env import MAIN_CONFIG, Environment, EnvironmentTestCase, finish_session, message, open_session
import dns_server  # noqa: E402 - on the path postfix_env sets
import mailserver  # noqa: E402
import peers  # noqa: E402

DAEMON_CONFIG = """
user = "nobody"
socket_mode = "0660"
socket_group = "postfix"
pid_file = "{workdir}/run/dkim-milter.pid"
""" + MAIN_CONFIG


class DaemonTest(EnvironmentTestCase):
    """The daemon as a service: a unix socket with its mode and group, another user, a PID file;
    SIGUSR1 reloads without dropping sessions; SIGTERM stops it with nothing lost; a session that
    goes away leaves nothing behind."""

    @classmethod
    def setUpClass(cls):
        cls.dead_dns = dns_server.SilentServer().start()
        cls.addClassCleanup(cls.dead_dns.stop)
        env = Environment(DAEMON_CONFIG)
        cls.addClassCleanup(env.stop)
        # The daemon runs as nobody: its keys and its run directory are nobody's.
        nobody = mailserver.pwd.getpwnam("nobody")
        run = os.path.join(env.workdir, "run")
        os.makedirs(run)
        for path in [run] + [k.path for k in env.keys.values()]:
            os.chown(path, nobody.pw_uid, nobody.pw_gid)
        env.socket_spec = "unix:%s/milter.sock" % run
        env.config_template = DAEMON_CONFIG.replace("{workdir}", env.workdir)
        cls.env = env.start()
        cls.original = env.config_template

    def tearDown(self):
        # Each test leaves the daemon running with the original configuration.
        env = self.env
        if env.milter.process is None or env.milter.process.poll() is not None:
            env.milter.stop()
            env.milter.write_config(env.config_text(self.original))
            env.milter.start()
        super().tearDown()

    def pid_file(self):
        return os.path.join(self.env.workdir, "run", "dkim-milter.pid")

    def test_runs_as_its_user_behind_a_private_socket(self):
        env = self.env
        info = os.stat(env.milter.socket_spec[len("unix:"):])
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o660)
        self.assertEqual(info.st_gid, mailserver.grp.getgrnam("postfix").gr_gid)
        with open("/proc/%d/status" % env.milter.process.pid) as f:
            uids = re.search(r"^Uid:\s+(\d+)\s+(\d+)\s+(\d+)", f.read(), re.M).groups()
        self.assertEqual(set(uids), {str(mailserver.pwd.getpwnam("nobody").pw_uid)})
        with open(self.pid_file()) as f:
            self.assertEqual(int(f.read()), env.milter.process.pid)
        spool = os.stat(env.milter.spool_dir)
        self.assertEqual(stat.S_IMODE(spool.st_mode), 0o700)
        self.assertEqual(spool.st_uid, mailserver.pwd.getpwnam("nobody").pw_uid)
        # Mail flows through the unix socket.
        test_id = env.next_id()
        status, transcript = env.submit(message(test_id))
        self.assertEqual(status, 0, transcript)
        delivered, _ = env.delivered(test_id)
        self.assertEqual(peers.python_dkim(delivered, env.table), [("example.com", "rsa", True)])

    def test_reload_keeps_sessions_and_a_bad_file_keeps_the_running_configuration(self):
        env = self.env
        # A message under way when the reload comes is finished with the configuration it began under.
        first = env.next_id()
        data = message(first)
        connection = open_session(env.postfix.port, "alice@example.com", "bob@example.net")
        try:
            connection.send(data[:40])
            env.milter.write_config(env.config_text(self.original.replace('"rsa"', '"rsa2"').replace(
                "rsa.example.com.pem", "rsa2.example.com.pem")))
            env.milter.signal(signal.SIGUSR1)
            mailserver.wait_for(lambda: "configuration reloaded" in env.milter.log(), 10, what="the reload")
            code, text = finish_session(connection, data[40:])
        finally:
            connection.close()
        self.assertEqual(code, 250, text)
        delivered, _ = env.delivered(first)
        self.assertEqual(peers.python_dkim(delivered, env.table), [("example.com", "rsa", True)])

        second = env.next_id()
        status, transcript = env.submit(message(second))
        self.assertEqual(status, 0, transcript)
        delivered, _ = env.delivered(second)
        self.assertEqual(peers.python_dkim(delivered, env.table), [("example.com", "rsa2", True)])

        # A file with mistakes: each is logged with its place, and the loaded configuration stays.
        env.milter.write_config(env.config_text(self.original) + '[signing.bogus]\n')
        log_size = len(env.milter.log())
        env.milter.signal(signal.SIGUSR1)
        mailserver.wait_for(lambda: "stays in force" in env.milter.log()[log_size:], 10, what="the failed reload")
        log = env.milter.log()[log_size:]
        self.assertRegex(log, r"error: %s:\d+:\d+: signing\.bogus: unknown key" % re.escape(env.milter.config_path))
        self.assertIn("error: reload of %s failed: the configuration loaded before stays in force"
                      % env.milter.config_path, log)
        third = env.next_id()
        status, transcript = env.submit(message(third))
        self.assertEqual(status, 0, transcript)
        delivered, _ = env.delivered(third)
        self.assertEqual(peers.python_dkim(delivered, env.table), [("example.com", "rsa2", True)])

        env.milter.write_config(env.config_text(self.original))
        log_size = len(env.milter.log())
        env.milter.signal(signal.SIGUSR1)
        mailserver.wait_for(lambda: "configuration reloaded" in env.milter.log()[log_size:], 10, what="the reload")

    def test_stopped_milter_tempfails_and_nothing_is_lost(self):
        env = self.env
        self.assertEqual(env.milter.stop(), 0, "SIGTERM stops the daemon cleanly")
        self.assertFalse(os.path.exists(self.pid_file()), "the PID file goes with it")
        test_id = env.next_id()
        status, transcript = env.submit(message(test_id))
        self.assertNotEqual(status, 0)
        self.assertRegex(transcript, r"<\*\* +451 4\.\d\.\d ", "milter_default_action = tempfail")
        env.assert_not_delivered(test_id)
        self.assertTrue(env.postfix.queue_is_empty(), "Postfix kept nothing it did not accept")

        # The client still holds its mail and sends it again once the milter is back.
        env.milter.start()
        status, transcript = env.submit(message(test_id))
        self.assertEqual(status, 0, transcript)
        delivered, _ = env.delivered(test_id)
        self.assertEqual(peers.python_dkim(delivered, env.table), [("example.com", "rsa", True)])
