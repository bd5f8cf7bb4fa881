"""The bash completion of kortel, driven the way readline drives it: in a
`bash --norc --noprofile`, the completion file is sourced, COMP_WORDS,
COMP_CWORD, COMP_LINE and COMP_POINT are set for a command line, the
function registered for kortel is called, and COMPREPLY is read back.

Every case runs in a plain bash and, when the bash-completion package is
present, once more with its helpers loaded.

CTest sets KORTEL_SOURCE_DIR.
"""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

COMPLETION = os.path.join(os.environ["KORTEL_SOURCE_DIR"], "completion", "kortel.bash")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

SHORT_OPTIONS = ["-p", "-b", "-d", "-f", "-t", "-o", "-r", "-c",
                 "-T", "-B", "-D", "-S", "-R", "-v", "-h"]
LONG_OPTIONS = ["--exceptions", "--input-registers", "--retries=", "--identify", "--trace",
                "--json", "--bauds=", "--formats=", "--all-settings", "--framing=", "--rs485",
                "--passive", "--listen-time=", "--parallel", "--capture=", "--map",
                "--map-tables=", "--map-range=", "--help", "--version"]
OPTIONS = SHORT_OPTIONS + LONG_OPTIONS
BAUDS = ["1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"]
FORMATS = ["8N1", "8E1", "8O1", "7E1", "7O1", "8N2"]
SERIAL_GLOBS = ["/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyS*", "/dev/ttyAMA*"]

# Sources the file(s), finds the function that `complete -p kortel` names,
# calls it as readline would, and prints COMPREPLY one entry per NUL.
DRIVER = r'''
for file in "${SOURCES[@]}"; do source "$file" || exit 3; done
spec=$(complete -p kortel) || exit 4
read -r -a parts <<<"$spec"
function=''
for (( i = 0; i < ${#parts[@]}; i++ )); do
    [[ ${parts[i]} == -F ]] && function=${parts[i+1]}
done
[[ -n $function ]] || exit 5
COMP_WORDS=("$@")
COMP_CWORD=$(( $# - 1 ))
COMP_LINE=${LINE-"$*"}
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$function" kortel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" 2>/dev/null
(( ${#COMPREPLY[@]} == 0 )) || printf '%s\0' "${COMPREPLY[@]}"
'''


class Completion(unittest.TestCase):

    variants = [("plain bash", [COMPLETION])]
    if os.path.exists(BASH_COMPLETION):
        variants.append(("with bash-completion", [BASH_COMPLETION, COMPLETION]))

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kortel-completion-")
        os.mkdir(os.path.join(cls.tmp, "adapters"))
        for name in ("ttyfake0", "ttyfake1", "other", "usb-0:1.0-port0"):
            open(os.path.join(cls.tmp, "adapters", name), "w").close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def complete(self, sources, *words, line=None):
        """COMPREPLY for the command line `words`, the last being the word
        under the cursor; `line` is the text of the line when it is not the
        words joined by blanks."""
        script = "SOURCES=(%s)\n" % " ".join("'%s'" % s for s in sources) + DRIVER
        env = dict(os.environ)
        env.pop("LINE", None)
        if line is not None:
            env["LINE"] = line
        result = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", *words],
                                capture_output=True, timeout=30, cwd=self.tmp, env=env)
        self.assertEqual(result.returncode, 0,
                         "the completion could not be run (status %d): %s"
                         % (result.returncode, result.stderr.decode()))
        return [w.decode() for w in result.stdout.split(b"\0")[:-1]]

    def each_variant(self, check):
        for name, sources in self.variants:
            with self.subTest(variant=name):
                check(lambda *words: self.complete(sources, "kortel", *words))

    def test_dash_offers_every_option(self):
        def check(complete):
            self.assertEqual(sorted(complete("-")), sorted(OPTIONS))
        self.each_variant(check)

    def test_options_after_an_option_value(self):
        def check(complete):
            self.assertEqual(sorted(complete("-b", "9600", "-")), sorted(OPTIONS))
            self.assertEqual(sorted(complete("-p", "-b", "-")), sorted(OPTIONS))
            self.assertEqual(complete("-S"), ["-S"])
        self.each_variant(check)

    def test_long_options(self):
        def check(complete):
            self.assertEqual(sorted(complete("--")), sorted(LONG_OPTIONS))
            self.assertEqual(complete("--in"), ["--input-registers"])
            self.assertEqual(complete("--j"), ["--json"])
            self.assertEqual(sorted(complete("--i")), ["--identify", "--input-registers"])
            self.assertEqual(complete("-v", "--ret"), ["--retries="])
            # A value after "=" or in the next word is a number: no offer,
            # and the word after it is a port again.
            self.assertEqual(complete("--retries=2"), [])
            self.assertEqual(complete("--retries", ""), [])
            self.assertEqual(sorted(complete("--ret", "2", "-")), sorted(OPTIONS))
            self.assertEqual(sorted(complete("--retries=2", "adapters/tty")),
                             ["adapters/ttyfake0", "adapters/ttyfake1"])
            self.assertEqual(sorted(complete("--exceptions", "adapters/tty")),
                             ["adapters/ttyfake0", "adapters/ttyfake1"])
        self.each_variant(check)

    def test_lists_after_bauds_and_formats(self):
        def check(complete):
            self.assertEqual(sorted(complete("--bauds=96")), ["--bauds=9600"])
            self.assertEqual(sorted(complete("--bauds=4800,9")), sorted(["--bauds=4800,9600",
                                                                         "--bauds=4800,921600"]))
            self.assertEqual(sorted(complete("--bauds", "11")), ["115200"])
            self.assertEqual(sorted(complete("--formats=8N1,8O")),
                             ["--formats=8N1,8O1", "--formats=8N1,8O2"])
            self.assertEqual(sorted(complete("--formats", "7E")), ["7E1", "7E2"])
            self.assertEqual(complete("--all"), ["--all-settings"])
        self.each_variant(check)

    def test_file_names_after_capture(self):
        def check(complete):
            fake = ["adapters/ttyfake0", "adapters/ttyfake1"]
            self.assertEqual(sorted(complete("--capture=adapters/tty")),
                             ["--capture=" + f for f in fake])
            self.assertEqual(sorted(complete("--capture", "adapters/tty")), fake)
            self.assertEqual(complete("--capture", "ad"), ["adapters"])
            self.assertEqual(complete("--cap"), ["--capture="])
            # The word after the file is an option or a port again.
            self.assertEqual(sorted(complete("--capture", "f.pcap", "-")), sorted(OPTIONS))
            self.assertEqual(sorted(complete("--capture=f.pcap", "adapters/tty")), fake)
        self.each_variant(check)

    def test_tables_after_map_tables(self):
        def check(complete):
            self.assertEqual(sorted(complete("--map")), ["--map", "--map-range=", "--map-tables="])
            self.assertEqual(complete("--map-t"), ["--map-tables="])
            self.assertEqual(sorted(complete("--map-tables=")),
                             ["--map-tables=coils", "--map-tables=discrete",
                              "--map-tables=holding", "--map-tables=input"])
            self.assertEqual(complete("--map-tables=holding,c"), ["--map-tables=holding,coils"])
            self.assertEqual(complete("--map-tables", "in"), ["input"])
            # A span is a number: no offer, in a list neither; the word after
            # the option is a port.
            self.assertEqual(complete("--map-range=0-"), [])
            self.assertEqual(complete("--map-range=0-99,1000-"), [])
            self.assertEqual(complete("--map-range", ""), [])
            self.assertEqual(complete("--map-range", "0-99,"), [])
            self.assertEqual(sorted(complete("--map", "adapters/tty")),
                             ["adapters/ttyfake0", "adapters/ttyfake1"])
        self.each_variant(check)

    def test_framings_after_framing(self):
        def check(complete):
            self.assertEqual(sorted(complete("--f")), ["--formats=", "--framing="])
            self.assertEqual(complete("--fr"), ["--framing="])
            self.assertEqual(sorted(complete("--framing=")),
                             ["--framing=ascii", "--framing=ascii,rtu", "--framing=rtu",
                              "--framing=rtu,ascii"])
            self.assertEqual(sorted(complete("--framing=rtu")),
                             ["--framing=rtu", "--framing=rtu,ascii"])
            self.assertEqual(complete("--framing=ascii,"), ["--framing=ascii,rtu"])
            self.assertEqual(sorted(complete("--framing", "a")), ["ascii", "ascii,rtu"])
            self.assertEqual(complete("--fra", "rtu,"), ["rtu,ascii"])
            # The word after the framings is an option or a port again.
            self.assertEqual(sorted(complete("--framing", "ascii", "-")), sorted(OPTIONS))
            self.assertEqual(sorted(complete("--framing=rtu", "adapters/tty")),
                             ["adapters/ttyfake0", "adapters/ttyfake1"])
        self.each_variant(check)

    def test_network_ports(self):
        def check(complete):
            self.assertEqual(complete("tc"), ["tcp://"])
            self.assertEqual(complete("-v", "rtu"), ["rtu-over-tcp://"])
            self.assertEqual(complete("-p", "/dev/ttyUSB0,tc"), ["/dev/ttyUSB0,tcp://"])
            self.assertEqual(complete("tcp://10."), [])
        self.each_variant(check)

    def test_bauds_after_b(self):
        def check(complete):
            offered = complete("-b", "")
            self.assertIn("9600", offered)
            self.assertIn("115200", offered)
            self.assertEqual(sorted(offered, key=int), BAUDS)
            self.assertEqual(sorted(complete("-b", "1")), ["115200", "1200", "19200"])
            self.assertEqual(sorted(complete("-TSb", ""), key=int), BAUDS)
            self.assertEqual(complete("-b96"), ["-b9600"])
        self.each_variant(check)

    def test_formats_after_d(self):
        def check(complete):
            offered = complete("-d", "")
            self.assertIn("8E1", offered)
            self.assertEqual(sorted(offered), sorted(FORMATS))
            self.assertEqual(sorted(complete("-b", "9600", "-d", "7")), ["7E1", "7O1"])
        self.each_variant(check)

    def test_numbers_get_no_offer(self):
        def check(complete):
            for option in ("-f", "-t", "-o", "-r", "-c"):
                self.assertEqual(complete(option, ""), [], option)
        self.each_variant(check)

    def test_ports_after_p_and_as_arguments(self):
        def check(complete):
            fake = ["adapters/ttyfake0", "adapters/ttyfake1"]
            self.assertEqual(sorted(complete("-p", "adapters/tty")), fake)
            self.assertEqual(sorted(complete("-v", "adapters/tty")), fake)
            self.assertEqual(sorted(complete("-p", "/dev/ttyUSB0,adapters/tty")),
                             ["/dev/ttyUSB0," + f for f in fake])
            self.assertEqual(sorted(complete("-padapters/tty")), ["-p" + f for f in fake])
            self.assertIn("adapters", complete("-p", "ad"))
        self.each_variant(check)

    def test_serial_devices_are_offered(self):
        devices = sorted(d for pattern in SERIAL_GLOBS for d in glob.glob(pattern))
        if not devices:
            self.skipTest("no serial device on this machine")

        def check(complete):
            for words in (("-p", ""), ("-p", "/dev/tty"), ("",), ("-R", "/dev/tty")):
                offered = complete(*words)
                for device in devices:
                    self.assertIn(device, offered, "after kortel %s" % " ".join(words))
                self.assertEqual(len(offered), len(set(offered)), "an entry is offered twice")
        self.each_variant(check)

    def test_path_with_a_colon_with_bash_completion(self):
        # Readline splits words at colons; bash-completion's helpers join
        # them again, and the reply holds what follows the last colon.
        if not os.path.exists(BASH_COMPLETION):
            self.skipTest("bash-completion is not installed")
        offered = self.complete([BASH_COMPLETION, COMPLETION],
                                "kortel", "-p", "adapters/usb-0", ":", "1",
                                line="kortel -p adapters/usb-0:1")
        self.assertEqual(offered, ["1.0-port0"])

    def test_no_options_after_the_first_port(self):
        def check(complete):
            self.assertEqual(complete("/dev/ttyUSB0", "-"), [])
            self.assertEqual(complete("--", "-"), [])
            self.assertEqual(sorted(complete("-T", "adapters/", "adapters/tty")),
                             ["adapters/ttyfake0", "adapters/ttyfake1"])
        self.each_variant(check)


if __name__ == "__main__":
    unittest.main()
