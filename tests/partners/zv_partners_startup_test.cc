// The local identities and the trading-partner file as start-up loads them: a real
// clientd started in a scratch installation, and the same files walked in this process
// to find partners by every mode and sign for them, checked with the openssl command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <string>
#include <vector>

#include "partners/zv_crypto.h"
#include "partners/zv_lcert.h"
#include "partners/zv_partner_services.h"
#include "partners/zv_tpartner.h"
#include "runtime/zv_globals.h"
#include "runtime/zv_options.h"
#include "tests/partners/partners_test_util.h"
#include "tests/support/zv_test_support.h"

using zvptest::has_line;
using zvptest::joined;
using zvptest::log_messages;

namespace {

// Starts clientd in a scratch directory against generated zolvar.conf and tpartner.conf files and
// checks its standard output and error: the verbose dump of each partner for a good configuration,
// and the exact error lines and stop for broken identities and broken partner files. The last test
// runs the same configuration walk and partner-file read inside the test process, then looks
// partners up in each mode and signs a document with each identity's key. The signature is checked
// against the matching certificate with the openssl command. The helper functions build the text
// of both files, and the fixture writes them and starts, waits for and reads the daemon.
const zvptest::KeyFiles &east() {
  return zvptest::test_key(1024, "zvp-east.example", "US", "Our Company");
}
// The west key is 2048 bits with only a common name, so its certificate subject is just
// /CN=zvp-west.example, as the first test expects in the PARTNER3 dump.
const zvptest::KeyFiles &west() { return zvptest::test_key(2048, "zvp-west.example"); }
// South is given no zvversion in zolvar_conf, which is what makes the daemon warn that it uses
// version 2 by default.
const zvptest::KeyFiles &south() { return zvptest::test_key(1024, "zvp-south.example"); }

// Gives the two lines a ZVP section needs, each ending in a newline so further keys can follow.
std::string keys(const zvptest::KeyFiles &f) {
  return "key = " + f.key + "\ncert = " + f.cert + "\n";
}

// Three identities, listed second, fourth and sixth among the process names.
std::string zolvar_conf(const std::string &west_keys) {
  // West's lines come from the caller, so a case can drop the cert, point at a bad file or add a
  // bad listen port while the other identities stay valid; only ZVP_EAST sets a listen port and
  // pacing delay.
  return "process_names = clientd, ZVP_EAST, rclientd, ZVP_WEST, failoverd, ZVP_SOUTH\n"
         "TPconfig = tpartner.conf\nfailover_path = ./failover\ninterface = dir\n"
         "indir = in_dir\n"
         "[clientd]\nprocess_type = CLIENT_PROCESS\n"
         "[rclientd]\nprocess_type = RECEIPT_PROCESS\n"
         "[failoverd]\nprocess_type = FAILOVER_PROCESS\n"
         "[ZVP_EAST]\nprocess_type = ZVP_PROCESS\nzvversion = 3\n" +
         keys(east()) +
         "transport_listen_port = 127.0.0.1:18103\npacing_delay = 100\n"
         "[ZVP_WEST]\nprocess_type = ZVP_PROCESS\nzvversion = 2\n" +
         west_keys + "[ZVP_SOUTH]\nprocess_type = ZVP_PROCESS\n" + keys(south());
}

// Ports are built from the number as text: n = 3 gives standard port 16301 and high-priority port
// 16302. Both message directions use the same envelope word, and receipts are off both ways.
std::string endpoint(int n, const std::string &ip, const std::string &to) {
  // PARTNER1 gives 16101 and 16102, as the first test checks.
  std::string i = std::to_string(n);
  return "[PARTNER" + i + "]\nlocal_partner_id = OURID" + i + "\nremote_partner_id = THEIRID" +
         i + "\nip_address = " + ip + "\nstandard_ip_port = 16" + i + "01\nhipri_ip_port = 16" +
         i + "02\nsession_timeout = 30\nserver_status = 1\nzv_message_to_tp = " + to +
         "\nzv_message_from_tp = " + to +
         "\nzv_receipt_from_tp = NO_RECEIPT\nzv_receipt_to_tp = NO_RECEIPT\n";
}

// Entries in file order: PARTNER1 and PARTNER2 of ZVP_EAST (protocol version 3, which
// has no integrity envelope), PARTNER3 of ZVP_WEST, PARTNER4 and PARTNER6 of ZVP_SOUTH.
std::string tpartner_conf(const std::string &extra_endpoints = "") {
  // There is no PARTNER5; LC_SOUTH lists its endpoints with a comma while the others use spaces,
  // and extra_endpoints is appended to that list, so callers begin it with a space. PARTNER2's
  // address is written with leading zeros and is dumped and looked up as 10.0.0.2. RC_P2 covers
  // endpoints of two identities (PARTNER2 of east, PARTNER3 of west, PARTNER6 of south).
  return "trading_partners = RC_P1 RC_P2 RC_P4\n"
         "local_certificates = LC_EAST LC_WEST LC_SOUTH\n"
         "[LC_EAST]\nzvp_name = ZVP_EAST\nendpoints = PARTNER1 PARTNER2\n"
         "[LC_WEST]\nzvp_name = ZVP_WEST\nendpoints = PARTNER3\n"
         "[LC_SOUTH]\nzvp_name = ZVP_SOUTH\nendpoints = PARTNER4, PARTNER6" +
         extra_endpoints + "\n" + endpoint(1, "10.0.0.1", "BASIC_EDI") +
         endpoint(2, "010.000.000.002", "SIGNED_EDI") + endpoint(3, "10.0.0.3", "SIGNED_EDI") +
         endpoint(4, "10.0.0.4", "BASIC_EDI") + endpoint(6, "10.0.0.6", "SIGNED_EDI") +
         "[RC_P1]\ncertificate_common_name = partner1.example\nendpoints = PARTNER1\n"
         "[RC_P2]\ncertificate_common_name = partner2.example\n"
         "endpoints = PARTNER2 PARTNER3 PARTNER6\n"
         "[RC_P4]\ncertificate_common_name = partner4.example\nendpoints = PARTNER4\n"
         "bidirectional_flag = yes\n";
}

// Each test gets its own scratch installation in dir_, made fresh by SetUp.
class PartnerStartup : public testing::Test {
 protected:
  // The directories named here include in_dir and failover, which zolvar_conf names as indir and
  // failover_path; mkdir results are not checked.
  void SetUp() override {
    dir_ = zvtest::scratch_dir("partners-startup");
    for (const char *d : {"to_remote_failed_messages", "to_ssl_remote_failed_messages",
                          "from_remote_failed_messages", "from_ssl_remote_failed_messages",
                          "invalid_messages", "pending_receipts", "in_dir", "failover"})
      mkdir((dir_ + "/" + d).c_str(), 0755);
  }

  // The names must match what zolvar_conf and the daemon use: zolvar.conf in the working directory
  // and TPconfig = tpartner.conf.
  void files(const std::string &zolvar, const std::string &tpartner) {
    zvtest::write_file(dir_ + "/zolvar.conf", zolvar);
    zvtest::write_file(dir_ + "/tpartner.conf", tpartner);
  }

  // pid stays -1 when the launcher was expected to fail; out and err hold the logged messages of
  // clientd.out and clientd.err as split by log_messages.
  struct Daemon {
    pid_t pid = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };

  // Starts clientd; the parent must leave with `status` (0: started, and the daemon's pid
  // is read from its pid file).
  Daemon start(const std::vector<std::string> &args,
               const std::function<bool()> &before_exec = {}, int status = 0) {
    // Returned as is (pid -1, no output) when status is nonzero.
    Daemon d;
    unlink((dir_ + "/clientd.pid").c_str());  // left by an earlier run in this directory
    // The program runs in dir_, and before_exec runs in the child before exec, where it can rewire
    // standard input and the session.
    pid_t parent = zvtest::start_program(zvtest::program_path("client/clientd"), "clientd",
                                         args, dir_, "clientd", before_exec);
    // Waits for the launching process only; a daemon that started keeps running, and its pid comes
    // from the pid file.
    zvtest::RunResult r = zvtest::wait_program(parent, dir_, "clientd");
    EXPECT_EQ(r.status, status) << r.err;
    // A launch expected to fail writes no pid file, so waiting for one would only time out.
    if (status != 0) return d;
    d.pid = zvtest::wait_pid_file(dir_ + "/clientd.pid");
    EXPECT_GT(d.pid, 0) << r.err;
    return d;
  }

  // Call after the daemon has stopped or finished its start-up output, since each file is read
  // once as it stands.
  void read_output(Daemon &d) {
    d.out = log_messages(zvtest::read_file(dir_ + "/clientd.out"));
    d.err = log_messages(zvtest::read_file(dir_ + "/clientd.err"));
  }

  // A daemon that must stop during start-up: the launcher leaves with its status, 255;
  // what it wrote.
  Daemon start_and_fail(const std::function<bool()> &before_exec = {}) {
    // No arguments, so no verbose dump; 255 is the launcher's exit status for a stopped start-up.
    Daemon d = start({}, before_exec, 255);
    read_output(d);
    return d;
  }

  std::string dir_;
};

}  // namespace

// A good configuration with all three identities: the verbose dump must tie every partner to the
// identity that serves it.
TEST_F(PartnerStartup, ClientStartsWithSeveralIdentitiesAndPartners) {
  files(zolvar_conf(keys(west())), tpartner_conf());
  // -v makes the daemon write the per-partner configuration dump checked below.
  Daemon d = start({"-v"});
  ASSERT_GT(d.pid, 0);
  // The dump is complete once this text shows up in clientd.out; polling avoids reading the log
  // before start-up has written it.
  bool up = zvtest::wait_for([&] {
    return zvtest::read_file(dir_ + "/clientd.out").find("TCIF-98-006 Issue 3") !=
           std::string::npos;
  });
  // The daemon is stopped before any assertion, so a failing check never leaves it running; a
  // SIGTERM stop must give exit status 0.
  kill(d.pid, SIGTERM);
  EXPECT_EQ(zvtest::wait_daemon(d.pid), 0);
  read_output(d);
  // Asserted only now so the error log read above can be shown when start-up never got that far.
  ASSERT_TRUE(up) << joined(d.err);

  // The verbose dump of every partner, with the identity that serves it.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"PARTNER1",
       {"  zvp_reference = ZVP_EAST, zvp_version = 3\n", "  transport socaddr = 127.0.0.1:18103\n",
        "  outbound pacing delay = 100\n",
        "  cert subject = /C=US/O=Our Company/CN=zvp-east.example\n",
        "  common name = partner1.example\n", "  lcert index = 0, rcert index = 0\n",
        "  ip = 10.0.0.1, stdport = 16101, hipriport = 16102\n"}},
      {"PARTNER2",
       {"  zvp_reference = ZVP_EAST, zvp_version = 3\n", "  common name = partner2.example\n",
        "  lcert index = 0, rcert index = 1\n",
        "  EDI message type to TP = EDI with Non-repudiation (signiture)\n",
        "  ip = 10.0.0.2, stdport = 16201, hipriport = 16202\n"}},
      {"PARTNER3",
       {"  zvp_reference = ZVP_WEST, zvp_version = 2\n", "  transport socaddr = 127.0.0.1:8004\n",
        "  outbound pacing delay = 0\n", "  cert subject = /CN=zvp-west.example\n",
        "  lcert index = 1, rcert index = 1\n"}},
      {"PARTNER4",
       {"  zvp_reference = ZVP_SOUTH, zvp_version = 2\n", "  transport socaddr = 127.0.0.1:8005\n",
        "  max_inbound = 8, bidirect = TRUE\n", "  lcert index = 2, rcert index = 2\n"}},
  };
  // Each expected line is searched only between that partner's start and end markers, so a line
  // from another partner's dump cannot satisfy it; the marker text is matched exactly as the
  // daemon spells it.
  for (const auto &[isaid, lines] : expected) {
    auto begin = std::find(d.out.begin(), d.out.end(), "======= Configuartion for " + isaid + "\n");
    ASSERT_NE(begin, d.out.end()) << isaid << "\n" << joined(d.out);
    auto end = std::find(begin, d.out.end(), "======= END Configuartion for " + isaid + "\n");
    ASSERT_NE(end, d.out.end()) << isaid;
    // lcert index follows identity order (east 0, west 1, south 2) and rcert index follows the
    // remote-certificate order (RC_P1 0, RC_P2 1, RC_P4 2).
    std::vector<std::string> section(begin, end);
    for (const auto &l : lines) EXPECT_TRUE(has_line(section, l)) << isaid << ": " << l << joined(section);
  }
  // PARTNER2 is reached from both LC_EAST and RC_P2 but is dumped exactly once.
  EXPECT_EQ(std::count(d.out.begin(), d.out.end(), "======= Configuartion for PARTNER2\n"), 1);
  // ZVP_SOUTH has no zvversion in zolvar.conf, so it falls back to version 2 with this warning.
  EXPECT_TRUE(has_line(d.err, "WARNING: Using 2 as the default ZV version for zvp process "
                              "[ZVP_SOUTH]\n"))
      << joined(d.err);
  EXPECT_FALSE(has_line(d.err, "FATAL ERROR: Error detected, exiting\n"));
}

// Each bad west identity must stop start-up with its own chain of messages before the partner file
// is looked at.
TEST_F(PartnerStartup, BadIdentitiesStopTheConfigurationWalk) {
  std::string bad = dir_ + "/bad.pem";
  zvtest::write_file(bad, "garbage\n");
  // 512 bits is a 64-byte modulus, below the 66-byte minimum the daemon requires for signing.
  const zvptest::KeyFiles &short_key = zvptest::test_key(512, "zvp-short.example");
  std::string sealed = dir_ + "/sealed.pem";
  std::string sealed_rsa = dir_ + "/sealed-rsa.pem";
  // openssl pkey with a cipher writes a PKCS#8 encrypted key, checked by its label below.
  ASSERT_EQ(zvtest::shell("openssl pkey -in '" + west().key + "' -aes256 -passout pass:x -out '" +
                          sealed + "'"),
            0);
  // The -traditional form keeps the RSA PRIVATE KEY label with a Proc-Type header, a second
  // encrypted layout the loader must recognise.
  ASSERT_EQ(zvtest::shell("openssl rsa -in '" + west().key +
                          "' -traditional -aes256 -passout pass:x -out '" + sealed_rsa +
                          "' 2>/dev/null"),
            0);
  // These checks make sure openssl produced the intended format, so the cases below test what
  // their names say.
  ASSERT_NE(zvtest::read_file(sealed).find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
  ASSERT_NE(zvtest::read_file(sealed_rsa).find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  // An encrypted PEM block under the certificate's label asks for a pass phrase too.
  std::string sealed_cert = dir_ + "/sealed-cert.pem";
  // The BEGIN and END labels are both replaced; 15 is the length of "RSA PRIVATE KEY", and the
  // loop ends because "CERTIFICATE" does not contain that text.
  std::string text = zvtest::read_file(sealed_rsa);
  for (size_t at; (at = text.find("RSA PRIVATE KEY")) != std::string::npos;)
    text.replace(at, 15, "CERTIFICATE");
  zvtest::write_file(sealed_cert, text);
  // An encrypted key is said to be one, not taken for a file of another format.
  auto unreadable = [](const std::string &key) {
    return std::vector<std::string>{
        "unable to load Private Key\n",
        "ERROR: Cannot load local private key [" + key +
            "]: it is encrypted, and no pass phrase is ever asked for\n",
        "ERROR: Cannot load the local identity of zvp process [ZVP_WEST]\n"};
  };
  // Only west changes per case; east and south stay valid, so every error names ZVP_WEST.
  struct Case {
    const char *name;
    std::string west_keys;
    std::vector<std::string> lines;  // in this order on standard error
  } cases[] = {
      {"unreadable key", "key = " + bad + "\ncert = " + west().cert + "\n",
       {"unable to load Private Key\n",
        "ERROR: Cannot load local private key [" + bad +
            "]. Format may not be supported or the file may be invalid\n",
        "ERROR: Cannot load the local identity of zvp process [ZVP_WEST]\n"}},
      {"missing certificate file", "key = " + west().key + "\ncert = " + dir_ + "/none.pem\n",
       {dir_ + "/none.pem: No such file or directory\n", "unable to load certificate\n",
        "ERROR: Cannot load local cert [" + dir_ +
            "/none.pem]: it cannot be opened: No such file or directory\n",
        "ERROR: Cannot load the local identity of zvp process [ZVP_WEST]\n"}},
      {"no cert key", "key = " + west().key + "\n",
       {"ERROR: Cannot find REQUIRED field (cert) for zvp process [ZVP_WEST]\n",
        "ERROR: Cannot load the local identity of zvp process [ZVP_WEST]\n"}},
      {"a key too short to sign", keys(short_key),
       {"ERROR: Local private key [" + short_key.key +
            "] for zvp process [ZVP_WEST] cannot sign: its RSA key modulus of 64 bytes must be "
            "66 to 1024 bytes\n",
        "ERROR: Cannot load the local identity of zvp process [ZVP_WEST]\n"}},
      {"the key of another certificate", "key = " + west().key + "\ncert = " + east().cert + "\n",
       {"ERROR: Local private key [" + west().key + "] does not belong to local cert [" +
            east().cert + "] for zvp process [ZVP_WEST]\n",
        "ERROR: Cannot load the local identity of zvp process [ZVP_WEST]\n"}},
      {"an address the connect would read otherwise",
       keys(west()) + "transport_listen_port = 127.0.0.1:8003abc\n",
       {"ERROR: Value (127.0.0.1:8003abc) of transport_listen_port for zvp process [ZVP_WEST] "
        "in the configuration file (zolvar.conf) cannot be used: its port is not a plain "
        "decimal number.\n",
        "ERROR: Cannot load the local identity of zvp process [ZVP_WEST]\n"}},
      {"an encrypted key", "key = " + sealed + "\ncert = " + west().cert + "\n",
       unreadable(sealed)},
      {"an encrypted traditional key", "key = " + sealed_rsa + "\ncert = " + west().cert + "\n",
       unreadable(sealed_rsa)},
      {"an encrypted certificate", "key = " + west().key + "\ncert = " + sealed_cert + "\n",
       {"unable to load certificate\n",
        "ERROR: Cannot load local cert [" + sealed_cert +
            "] The format may not be supported or the file may be invalid\n",
        "ERROR: Cannot load the local identity of zvp process [ZVP_WEST]\n"}},
  };
  // Standard input is an open pipe that never delivers, in a session without a terminal,
  // as under a supervisor: nothing at start-up may wait on it for a pass phrase.
  int in[2];
  // O_CLOEXEC keeps both ends out of the daemon; dup2 makes a copy on descriptor 0 without the
  // flag, so only that copy survives exec. The test holds the write end open, so a read of
  // standard input blocks instead of seeing end of file.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  // Runs in the child before exec; setsid drops the controlling terminal, and a false result makes
  // the launch hook fail.
  auto stdin_pipe = [&in] { return dup2(in[0], 0) == 0 && setsid() > 0; };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    files(zolvar_conf(c.west_keys), tpartner_conf());
    Daemon d = start_and_fail(stdin_pipe);
    // The iterator carries on from the last match, so the lines must appear in the listed order;
    // once one is missing, the later ones are reported too.
    auto it = d.err.begin();
    for (const auto &l : c.lines) {
      it = std::find(it, d.err.end(), l);
      EXPECT_NE(it, d.err.end()) << l << joined(d.err);
    }
    // Start-up ends right there; the partner file is never read.
    EXPECT_EQ(d.err.back(), "FATAL ERROR: Errors in \"zolvar.conf\" (above) - cannot continue.\n")
        << joined(d.err);
  }
  // Closed only after every case, so no daemon ever sees end of file on its standard input.
  close(in[0]);
  close(in[1]);
}

// Each broken partner file must give its own error line, followed at once by the fatal exit line.
TEST_F(PartnerStartup, BadPartnerFilesStopStartUp) {
  std::string many;
  std::string sections;
  // Sixty extra names, P5 to P64, plus the five endpoints of tpartner_conf make 65, one more than
  // the daemon accepts.
  for (int i = 5; i <= 64; ++i) {  // with the five entries of tpartner_conf: 65
    many += " P" + std::to_string(i);
    sections += "[P" + std::to_string(i) + "]\nlocal_partner_id = L" + std::to_string(i) +
                "\nremote_partner_id = R" + std::to_string(i) + "\n";
  }
  // Every key of the file is read whole: a misspelled one (here with a weaker value in
  // [default] that it would leave in force), a key or section given twice, and two
  // endpoint sections with one pair of ids stop the start, naming both places.
  const std::string tp = tpartner_conf();
  auto line_at = [](const std::string &text, size_t at) {
    return std::to_string(1 + std::count(text.begin(), text.begin() + at, '\n'));
  };
  // The [default] value would stay in force for PARTNER3 if the misspelled key were silently
  // skipped; 16 below is the length of "zv_message_to_tp".
  std::string typo = zvptest::with_setting(tp, "default", "zv_message_to_tp = BASIC_EDI");
  size_t p3 = typo.find("[PARTNER3]");
  typo.replace(typo.find("zv_message_to_tp", p3), 16, "zv_mesage_to_tp");
  std::string twice_key = tp;
  // 11 is the length of "[PARTNER3]\n", so the extra key becomes the first line of that section,
  // above its own zv_message_to_tp.
  size_t key_at = twice_key.find("[PARTNER3]\n") + 11;
  twice_key.insert(key_at, "zv_message_to_tp = BASIC_EDI\n");
  // The expected message names the inserted line first and the original SIGNED_EDI line second.
  const std::string twice_key_lines =
      line_at(twice_key, key_at) + " and " +
      line_at(twice_key, twice_key.find("zv_message_to_tp = SIGNED_EDI", key_at));
  // The repeated header begins at offset tp.size() of the longer text, which gives its line number
  // in the expected message.
  const std::string twice_section = tp + "[PARTNER3]\n# the same partner again\n";
  std::string same_ids = zvptest::with_setting(tp, "LC_WEST", "endpoints = PARTNER3 PARTNER5");
  // endpoint(3, ...) produces PARTNER3's ids OURID3 and THEIRID3; the first 10 characters,
  // "[PARTNER3]", are renamed so only the ids are shared.
  std::string p5 = endpoint(3, "10.0.0.5", "SIGNED_EDI");
  same_ids += p5.replace(0, 10, "[PARTNER5]");
  // One endpoint section listed by two local-certificate sections, or twice by one: the
  // first listing would take every document of the second.
  const std::string listed_twice =
      zvptest::with_setting(tp, "LC_WEST", "endpoints = PARTNER3 PARTNER2");
  // The comma form lists PARTNER3 as both name 1 and name 2 of the same section.
  const std::string listed_twice_in_one =
      zvptest::with_setting(tp, "LC_WEST", "endpoints = PARTNER3, PARTNER3");
  struct Case {
    const char *name;
    std::string tpartner;
    std::string error;
  } cases[] = {
      {"a misspelled key", typo,
       "ERROR: Unknown key zv_mesage_to_tp in section [PARTNER3] of the Trading Partner "
       "configuration file (tpartner.conf)\n"},
      {"a key where it is not read",
       zvptest::with_setting(tp, "PARTNER3", "certificate_common_name = partner3.example"),
       "ERROR: Key certificate_common_name in section [PARTNER3] of the Trading Partner "
       "configuration file (tpartner.conf) is not read in an endpoint section\n"},
      {"a key given twice", twice_key,
       "ERROR: Key zv_message_to_tp is given twice in section [PARTNER3] of the Trading Partner "
       "configuration file (tpartner.conf), on lines " + twice_key_lines + "\n"},
      {"a section given twice", twice_section,
       "ERROR: Section [PARTNER3] is given twice in the Trading Partner configuration file "
       "(tpartner.conf), on lines " + line_at(tp, tp.find("[PARTNER3]")) + " and " +
           line_at(twice_section, tp.size()) + "\n"},
      {"two endpoints with one pair of ids", same_ids,
       "ERROR: Endpoint sections [PARTNER3] and [PARTNER5] of the Trading Partner configuration "
       "file (tpartner.conf) both have local_partner_id OURID3 and remote_partner_id THEIRID3 "
       "- documents for the second would go to the first\n"},
      {"an endpoint listed by two local certificates", listed_twice,
       "ERROR: Endpoint section [PARTNER2] is listed twice in the Trading Partner "
       "configuration file (tpartner.conf), as name 2 of endpoints in [LC_EAST] and as name 2 "
       "of endpoints in [LC_WEST]\n"},
      {"an endpoint listed twice by one local certificate", listed_twice_in_one,
       "ERROR: Endpoint section [PARTNER3] is listed twice in the Trading Partner "
       "configuration file (tpartner.conf), as name 1 of endpoints in [LC_WEST] and as name 2 "
       "of endpoints in [LC_WEST]\n"},
      {"65 endpoints", tpartner_conf(many) + sections,
       "ERROR: Too many endpoints in Trading Partner configuration file: tpartner.conf\n"},
      {"no local certificates", "trading_partners = RC_P1\n",
       "ERROR: Cannot find REQUIRED field (local_certificates) in the Trading Partner "
       "configuration file (tpartner.conf).\n"},
      {"an id longer than its field", tpartner_conf(" PARTNERWITHLONGNAME"),
       "ERROR: Value (PARTNERWITHLONGNAME) of endpoints in section [LC_SOUTH] is longer than 15 "
       "characters in the Trading Partner configuration file (tpartner.conf).\n"},
      {"a certificate for an unknown endpoint",
       zvptest::with_setting(tpartner_conf(), "RC_P4", "endpoints = PARTNER4 PARTNER9"),
       "ERROR: Endpoint PARTNER9 listed by remote cert RC_P4 is not an endpoint of any local "
       "cert in the Trading Partner configuration file (tpartner.conf).\n"},
      {"a misspelled envelope word",
       zvptest::with_setting(tpartner_conf(), "PARTNER3", "zv_message_to_tp = SINGED_EDI"),
       "ERROR: Unknown value (SINGED_EDI) of zv_message_to_tp for endpoint [PARTNER3] in the "
       "Trading Partner configuration file (tpartner.conf), valid values are: BASIC_EDI, "
       "INTEGRITY_EDI, SIGNED_EDI.\n"},
      {"an address that is none",
       zvptest::with_setting(tpartner_conf(), "PARTNER3", "ip_address = 10.0.0.300"),
       "ERROR: Value (10.0.0.300) of ip_address in section [PARTNER3] of the Trading Partner "
       "configuration file (tpartner.conf) cannot be used: it has a part (300) above 255.\n"},
      {"syntax error", "trading_partners = RC_P1\n[LC_EAST\n",
       "ERROR: Error on line 2 of the Trading Partner configuration file (tpartner.conf)\n"},
  };
  // West's identity is valid here, so every failure comes from the partner file.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    files(zolvar_conf(keys(west())), c.tpartner);
    Daemon d = start_and_fail();
    auto it = std::find(d.err.begin(), d.err.end(), c.error);
    ASSERT_NE(it, d.err.end()) << joined(d.err);
    // The fatal line must come directly after the error, with no further checks run in between.
    EXPECT_EQ(*(it + 1), "FATAL ERROR: Error detected, exiting\n") << joined(d.err);
  }
  SCOPED_TRACE("no partner file");
  // An empty file is written and then removed, so the partner file is absent while zolvar.conf
  // still names it.
  files(zolvar_conf(keys(west())), "");
  unlink((dir_ + "/tpartner.conf").c_str());
  Daemon d = start_and_fail();
  EXPECT_TRUE(has_line(d.err, "ERROR: The Trading Partner configuration file (tpartner.conf) "
                              "does not exist\n"))
      << joined(d.err);
  // A FIFO in its place is never waited for: the start stops at once, as for a file that
  // cannot be read.
  SCOPED_TRACE("a FIFO for a partner file");
  // Opening a FIFO for reading would block with no writer, so this launch returns only if start-up
  // checks the file type first.
  ASSERT_EQ(mkfifo((dir_ + "/tpartner.conf").c_str(), 0600), 0);
  d = start_and_fail();
  EXPECT_TRUE(has_line(d.err, "ERROR: The Trading Partner configuration file (tpartner.conf) "
                              "is a FIFO, not a regular file\n"))
      << joined(d.err);
}

// The configuration walk and the partner file in this process, then every lookup mode
// and a signature for the partner, as the client will make them.
TEST_F(PartnerStartup, FindsPartnersAndSignsForThem) {
  // Written to disk because the walk reads the same zolvar.conf and tpartner.conf the daemon
  // would.
  files(zolvar_conf(keys(west())), tpartner_conf());
  std::string conf = dir_ + "/zolvar.conf";
  // Registration and the defaults come before the default section is read, and the process section
  // is read last, as clientd.
  zv_register_partner_services();
  load_config_defaults();
  ASSERT_EQ(read_config_default_section(conf.c_str()), 0);
  // Standard error is captured for the walk and partner read, so their messages appear if the load
  // fails.
  testing::internal::CaptureStderr();
  ASSERT_EQ(read_ng_config(conf.c_str(), "clientd"), 0);
  // The partner file is found in dir_ under the name held in tpartnerFileName, which has to be the
  // tpartner.conf written above.
  std::string tpfile = dir_ + "/" + tpartnerFileName;
  int loaded = read_TPfile(tpfile.c_str());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(loaded, 0) << log;
  // After the walk these globals hold ZVP_SOUTH's files, the last identity listed in
  // process_names.
  EXPECT_STREQ(keyFileName, south().key.c_str());
  EXPECT_STREQ(certificateFileName, south().cert.c_str());

  // Pads an id with spaces to 15 characters, as the lookup takes them: "OURID1" (6) gains 9
  // spaces.
  auto pad = [](const std::string &s) { return s + std::string(15 - s.size(), ' '); };
  // index is the endpoint's position in file order (PARTNER1 0 to PARTNER4 3, PARTNER6 4);
  // identity is the key pair whose certificate must verify the signature.
  struct Case {
    std::string local, remote;
    int index;
    const zvptest::KeyFiles *identity;
    int version;
    const char *socaddr;
  } cases[] = {
      {"OURID1", "THEIRID1", 0, &east(), 3, "127.0.0.1:18103"},
      {"OURID2", "THEIRID2", 1, &east(), 3, "127.0.0.1:18103"},
      {"OURID3", "THEIRID3", 2, &west(), 2, "127.0.0.1:8004"},
      {"OURID4", "THEIRID4", 3, &south(), 2, "127.0.0.1:8005"},
  };
  // The ids sit in 15-character fields; this text is only data to digest and sign here.
  std::string isa = "ISA*00*          *00*          *ZZ*OURID3         *ZZ*THEIRID3       "
                    "*010101*0101*U*00401*000000001*0*P*>~GS*...~";
  zvtest::write_file(dir_ + "/isa.bin", isa);
  std::string dgst;
  // With -r the output begins with the hex digest, whose first 40 characters are compared below.
  ASSERT_EQ(zvtest::shell("openssl dgst -sha1 -r '" + dir_ + "/isa.bin'", &dgst), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.local);
    // Mode 0 looks up by the local and remote partner ids.
    int tp = tpLookup(pad(c.local).c_str(), pad(c.remote).c_str(), 0);
    ASSERT_EQ(tp, c.index);
    // The endpoint's local-certificate slot selects the identity whose version, key and listen
    // address are read next.
    int slot = int_from_endpoint(tp, EP_LOCAL_CERT);
    int version = 0;
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    char socaddr[64];
    int pacing = -1;
    // PARTNER3 and PARTNER4 get addresses zolvar.conf does not set, ending in 8004 and 8005, as
    // the startup dump also shows.
    ASSERT_EQ(get_lcert_entry(slot, &version, &cert, &key, socaddr, &pacing), 0);
    EXPECT_EQ(version, c.version);
    EXPECT_STREQ(socaddr, c.socaddr);

    char digest[ZV_HEX_DIGEST_SIZE];
    auto *data = reinterpret_cast<unsigned char *>(isa.data());
    // The digest is independent of the identity but is rebuilt each pass before signing.
    ASSERT_NE(hex_digest(data, isa.size(), digest), nullptr);
    EXPECT_EQ(std::string(digest), dgst.substr(0, 40));
    char sig[ZV_DIGEST_SIZE];
    unsigned long len = 0;
    // Signs with the private key of this endpoint's identity; len receives the signature length.
    ASSERT_NE(hex_RSAsign(key, data, isa.size(), &len, sig), nullptr);
    zvtest::write_file(dir_ + "/sig.bin", std::string(sig, len));
    // Recovery with the certificate's public key succeeds only if the slot's key is the one paired
    // with the case's certificate.
    ASSERT_EQ(zvtest::shell("openssl pkeyutl -verifyrecover -certin -inkey '" + c.identity->cert +
                            "' -in '" + dir_ + "/sig.bin' -out '" + dir_ +
                            "/block.bin' -pkeyopt rsa_padding_mode:pkcs1"),
              0);
    // The recovered block must be this fixed prefix followed by the hex form of the 40 digest
    // characters.
    EXPECT_EQ(zvtest::hex(zvtest::read_file(dir_ + "/block.bin")),
              "3035300906052b0e03021a05000428" + zvtest::hex(std::string(digest, 40)));
  }
  // Mode 1 looks up by address: an address with its standard port finds PARTNER4, and an address
  // alone finds PARTNER2 even though its address was written with leading zeros.
  EXPECT_EQ(tpLookup("10.0.0.4:16401", nullptr, 1), 3);
  EXPECT_EQ(tpLookup("10.0.0.2", nullptr, 1), 1);
  // Mode 2 matches the common name at the end of a subject, so partner2.example finds RC_P2's
  // first endpoint, PARTNER2, whatever the other subject parts are.
  EXPECT_EQ(tpLookup("/C=US/O=Partner Two/CN=partner2.example", nullptr, 2), 1);
  EXPECT_EQ(tpLookup("/CN=partner4.example", nullptr, 2), 3);
  // Mode 3 looks up by endpoint section name.
  EXPECT_EQ(tpLookup("PARTNER3", nullptr, 3), 2);
  EXPECT_EQ(int_from_endpoint(4, EP_LOCAL_CERT), 2);  // PARTNER6, served by ZVP_SOUTH
  // PARTNER4's remote certificate is RC_P4, the only one with bidirectional_flag set.
  EXPECT_EQ(int_from_remote_cert(int_from_endpoint(3, EP_REMOTE_CERT), RC_BIDIRECTIONAL), 1);
  // The partner file has three local and three remote certificate sections, and maxCertIndex
  // reports 3.
  EXPECT_EQ(maxCertIndex(), 3);
}
