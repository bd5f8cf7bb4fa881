"""The results table at the end of a run."""

import json
import unittest

from harness import Sim, run_kortel, write_fault_env

HEADING = "\n\n=== Scan results ===\n"


def row(path, address, line, values, start=0):
    items = "".join(" [%d]=%d" % (start + i, v) for i, v in enumerate(values))
    return "  %-16s  Slave %3d at %s:%s\n" % (path, address, line, items)


class ResultsTable(unittest.TestCase):
    def test_one_port_one_setting_only_with_summary_flag(self):
        with Sim("2=20,21", "7=70,65535") as sim:
            _, _, plain = run_kortel("-t", "8", "-o", "200", "-c", "2", sim.path)
            rc, out, err = run_kortel("-R", "-t", "8", "-o", "200", "-c", "2", sim.path)
        self.assertNotIn(b"Scan results", plain)
        self.assertEqual(rc, 0)
        table = HEADING + row(sim.path, 2, "115200-8N1", [20, 21]) + row(sim.path, 7, "115200-8N1", [70, 65535])
        self.assertIn(table + "\n\nkortel: done in ", err.decode())
        self.assertEqual(out.decode().count("Found slave"), 2)

    def test_nothing_found_prints_no_table(self):
        with Sim() as a, Sim() as b:
            rc, _, err = run_kortel("-R", "-B", "-t", "2", "-o", "5", a.path, b.path)
        self.assertEqual(rc, 1)
        self.assertNotIn(b"Scan results", err)

    def test_long_path_is_printed_whole(self):
        with Sim("1=5") as sim:
            long_path = sim.path  # the temporary directory makes it long
            self.assertGreater(len(long_path), 16)
            _, _, err = run_kortel("-R", "-t", "1", sim.path)
        self.assertIn("\n  %s  Slave   1 at 115200-8N1: [0]=5\n" % long_path, err.decode())

    def test_stop_on_first_with_a_plan_of_eight(self):
        with Sim("5=50", "6=60") as sim:
            rc, out, err = run_kortel("-T", "-S", "-t", "10", "-o", "100", sim.path)
        self.assertEqual(rc, 0)
        self.assertEqual(out, b"Found slave   5 at 9600-8N1: [0]=50\n")
        self.assertTrue(err.decode().endswith(
            "\r[1/8 9600-8N1] [5/10] Scanning address 5...    \n"
            + HEADING + row(sim.path, 5, "9600-8N1", [50])
            + "\n\nkortel: stopped (-S). Found 1 device(s) in 00:00.\n"))

    def test_slave_found_before_the_port_is_given_up_keeps_its_row(self):
        with Sim("1=11") as sim:
            rc, out, err = run_kortel("-t", "5", "-o", "200", sim.path,
                                      env=write_fault_env("eio", passes=1))
        err = err.decode()
        self.assertEqual(rc, 0)
        self.assertEqual(out, b"Found slave   1 at 115200-8N1: [0]=11\n")
        self.assertIn("kortel: skipping port %s.\n" % sim.path, err)
        # One port and one setting: the table needs -R, so the row is only
        # seen in the count here.
        self.assertTrue(err.endswith("Found 1 device(s).\n"))

    def test_more_slaves_than_rows(self):
        # 70 slaves answer under each of four bauds: 280 found, 247 kept.
        # Every address answers, so a long timeout costs nothing, and not
        # one of the 280 replies may be missed on a busy machine.
        slaves = ["%d=%d" % (a, a) for a in range(1, 71)]
        with Sim(*slaves) as sim:
            rc, out, err = run_kortel("-B", "-t", "70", "-o", "500", sim.path, timeout=120)
        self.assertEqual(rc, 0)
        found = out.decode().splitlines()
        self.assertEqual(len(found), 280)
        err = err.decode()
        table = err[err.index(HEADING) + len(HEADING):err.index("\n\nkortel: done in")]
        rows = table.splitlines()
        # Every slave was shown when found; the table keeps the first 247
        # and says nothing more.
        self.assertEqual(len(rows), 247)
        self.assertNotIn("have no row", err)
        bauds = [9600] * 70 + [19200] * 70 + [38400] * 70 + [115200] * 37
        addresses = list(range(1, 71)) * 3 + list(range(1, 38))
        self.assertEqual(rows, [row(sim.path, a, "%d-8N1" % b, [a]).rstrip("\n")
                                for a, b in zip(addresses, bauds)])
        self.assertTrue(err.endswith("Found 280 device(s).\n"))

    def test_json_says_how_many_slaves_have_no_row(self):
        slaves = ["%d=%d" % (a, a) for a in range(1, 71)]
        with Sim(*slaves) as sim:
            rc, out, err = run_kortel("-B", "--json", "-t", "70", "-o", "500", sim.path,
                                      timeout=120)
        self.assertEqual(rc, 0, err)
        events = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual(sum(e["event"] == "slave" for e in events), 280)
        self.assertEqual(events[-2], {"event": "table_full", "rows": 247, "left_out": 33})
        self.assertEqual(events[-1]["event"], "done")
        self.assertNotIn(b"have no row", err)

    def test_exception_rows_keep_their_code_and_identity(self):
        # With --exceptions --identify: a slave that answers with an
        # exception before any slave with values, one with exception code 0,
        # and a slave with values, each with its identity under its own row.
        with Sim("3:exception=2:server_id=03", "4:exception=0:server_id=04",
                 "5=50:server_id=05") as sim:
            rc, out, err = run_kortel("--exceptions", "--identify", "-R", "-f", "3", "-t", "5",
                                      "-o", "30", sim.path)
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode(),
                         "Found slave   3 at 115200-8N1: exception 2 (illegal data address)\n"
                         "Identity of slave   3: server id 03\n"
                         "Found slave   4 at 115200-8N1: exception 0 (unknown exception)\n"
                         "Identity of slave   4: server id 04\n"
                         "Found slave   5 at 115200-8N1: [0]=50\n"
                         "Identity of slave   5: server id 05\n")
        err = err.decode()
        prefix = "  %-16s  Slave " % sim.path
        self.assertEqual(err[err.index(HEADING):],
                         HEADING
                         + prefix + "  3 at 115200-8N1: exception 2 (illegal data address)\n"
                         + "    server id 03\n"
                         + prefix + "  4 at 115200-8N1: exception 0 (unknown exception)\n"
                         + "    server id 04\n"
                         + prefix + "  5 at 115200-8N1: [0]=50\n"
                         + "    server id 05\n"
                         + "\n\nkortel: done in 00:00. Found 3 device(s).\n")

    def test_a_full_table_shows_no_identity_of_a_slave_without_a_row(self):
        # 70 slaves under each of four bauds: the 247th row is slave 37 at
        # 115200, and the next slave found, 38, answers with an exception.
        slaves = ["%d=%d:server_id=%02X" % (a, a, a) for a in range(1, 71) if a != 38]
        slaves.append("38:exception=2:server_id=26")
        with Sim(*slaves) as sim:
            # Every address answers at every baud (a pseudo-terminal has no
            # line): a long timeout costs nothing, and spares a busy machine
            # a reply counted late.
            rc, out, err = run_kortel("-B", "--exceptions", "--identify", "-t", "70", "-o", "500",
                                      sim.path, timeout=180)
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode().count("Found slave"), 280)
        err = err.decode()
        table = err[err.index(HEADING) + len(HEADING):err.index("\n\nkortel: done in")]
        lines = table.splitlines()
        # Each of the 247 rows, and under it the identity of its own slave.
        self.assertEqual(len(lines), 2 * 247)
        self.assertEqual(lines[-2:], [row(sim.path, 37, "115200-8N1", [37]).rstrip("\n"),
                                      "    server id 25"])
        for i in range(0, len(lines), 2):
            address = int(lines[i].split("Slave")[1].split()[0])
            self.assertEqual(lines[i + 1], "    server id %02X" % address, lines[i])


if __name__ == "__main__":
    unittest.main()
