/*
 * Exercises the runtime's option handling: the switch table and the getopt tables and usage page
 * built from it, command-line parsing, the assignment of single values with their source tags, and
 * the two passes over the settings file. Every test runs inside the Options fixture, which resets
 * the globals before and after it. The load helper runs the start-up passes in the order the
 * runtime needs: parse_args (which sets program and, from -c, configFileName), then
 * read_config_default_section, and only on its success read_ng_config. Standard error is captured
 * and usually compared as the list of lines strip_prefix returns.
 */
#include "runtime/zv_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/zv_globals.h"
#include "runtime/zv_log.h"
#include "tests/runtime/runtime_test_util.h"
#include "tests/support/zv_test_support.h"

namespace {

using rtt::capture;
using rtt::strip_prefix;

// Fixture that resets all runtime globals around each test, so values and source tags set by one
// test cannot leak into the next; dir_ is the per-test scratch directory every settings file is
// written to.
class Options : public testing::Test {
 protected:
  void SetUp() override {
    rtt::reset_globals();
    dir_ = zvtest::scratch_dir("options");
  }
  void TearDown() override { rtt::reset_globals(); }

  // parse_args over a command line given as words (argv[0] first).
  static void parse(std::vector<std::string> words) {
    // words is taken by value, so the char pointers taken from its strings stay valid for the
    // whole parse_args call; the trailing nullptr keeps the argv[argc] == NULL convention.
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // argc counts the words only, not the terminating nullptr.
    parse_args(static_cast<int>(words.size()), argv.data());
  }

  // The default name zolvar.conf is the file the tests later expect to see in messages, where
  // "(CONF)" stands for dir_ + "/zolvar.conf".
  std::string write_conf(const std::string &text, const std::string &name = "zolvar.conf") {
    std::string path = dir_ + "/" + name;
    zvtest::write_file(path, text);
    return path;
  }

  // dflt is the result of the [default] pass and walk the result of the walk; walk stays 0 when
  // the first pass fails, because the walk is then never run.
  struct Loaded {
    int dflt = 0;
    int walk = 0;
    rtt::Captured io;
  };
  // The three passes of start-up: command line, [default], the walk.
  Loaded load(const std::string &text, std::vector<std::string> words) {
    std::string path = write_conf(text);
    // -c goes last so the file path reaches configFileName through the parser itself, not through
    // the test.
    words.push_back("-c");
    words.push_back(path);
    Loaded l;
    l.io = capture([&] {
      parse(words);
      // configFileName is passed rather than path, so a -c that failed to set the global would
      // show up here.
      l.dflt = read_config_default_section(configFileName);
      // The walk runs only after a clean [default] pass, the same order start-up follows.
      if (l.dflt == 0) l.walk = read_ng_config(path.c_str(), program);
    });
    return l;
  }

  std::string dir_;
};

// open_memstream collects zv_usage output in a buffer it allocates; buf and len hold the final
// text only after fclose, and the buffer must then be released with free.
std::string usage_text() {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  zv_usage(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// ---- the table ---------------------------------------------------------------------

TEST_F(Options, TableHasItsRowsInOrderAndTheEndRow) {
  // Letters are gathered in table order, so the expected string also checks that the rows are
  // sorted by letter, capitals first as in ASCII (33 rows).
  std::string letters;
  for (int i = 0; i < ZV_NUM_SWITCHES; ++i) letters.push_back(zv_switches[i].c);
  EXPECT_EQ(letters, "ABCDFILNOQRSUVXYZacdeghilnpqrtuvz");
  // The entry at index ZV_NUM_SWITCHES lies one past the real rows and marks the end of the table.
  const zv_command_switch &end = zv_switches[ZV_NUM_SWITCHES];
  EXPECT_EQ(end.c, 0);
  EXPECT_EQ(end.type, ignore);
  EXPECT_STREQ(end.long_name, "_END_");
  EXPECT_STREQ(end.description, "End Of List of configuration values");
  for (int i = 0; i < ZV_NUM_SWITCHES; ++i) {
    const zv_command_switch &r = zv_switches[i];
    EXPECT_EQ(r.required, 0) << r.long_name;
    // Flags take no value; every other row requires exactly one.
    EXPECT_EQ(r.val_required, r.type == flag ? 0 : 1) << r.long_name;
    // Only flags have no argument description, which the usage page prints as the value's
    // placeholder.
    EXPECT_EQ(r.argdesc == nullptr, r.type == flag) << r.long_name;
  }
}

TEST_F(Options, DefaultsReachTheirVariables) {
  struct Case {
    const char *name;
    const char *text;  // string options
    int number;        // the others
  };
  const Case cases[] = {
      {"sloppyallow", nullptr, 0},          {"cachesize", nullptr, 128},
      {"outdir", "out_dir", 0},             {"file", "test_file", 0},
      {"loopbackdelay", nullptr, 0},        {"server_socket", "127.0.0.1:8001", 0},
      {"hpri_server_socket", "127.0.0.1:8002", 0},
      {"receiptmode", "internal", 0},       {"outsocket", "127.0.0.1", 0},
      {"receipt_socket", "127.0.0.1:8000", 0},
      {"failover_path", "/opt/zolvar3/data", 0},
      {"indir", "in_dir", 0},               {"config", "zolvar.conf", 0},
      {"debug", nullptr, 0},                {"entropy", "/tmp/entropy", 0},
      {"insocket", "6500", 0},              {"hipriport", nullptr, 6998},
      {"interface", "dir", 0},              {"clusternum", nullptr, 0},
      {"dirpolldelay", nullptr, 5},         {"stdport", nullptr, 6999},
      {"TPconfig", "tpartner.conf", 0},     {"CAfile", "ca_cert.pem", 0},
      {"verbose", nullptr, 0},
  };
  // Both variables are spoiled first, so the checks below prove load_config_defaults writes each
  // default rather than relying on the fixture's reset.
  zv_cache_size = -7;
  snprintf(zv_dirpath, sizeof zv_dirpath, "%s", "changed");
  load_config_defaults();
  for (const Case &k : cases) {
    const zv_command_switch *r = find_cs_entry(k.name);
    ASSERT_NE(r, nullptr) << k.name;
    EXPECT_EQ(r->csrc, CFG_DEFAULT);
    // A row's valuep points at a character buffer for string options and at an int for the others,
    // hence the two kinds of check.
    if (k.text)
      EXPECT_STREQ(r->valuep, k.text) << k.name;
    else
      EXPECT_EQ(*reinterpret_cast<const int *>(r->valuep), k.number) << k.name;
  }
  // vsize counts the terminating NUL: receiptmode holds 15 characters (as
  // CommandLineSetsValuesAndTheirSource fills it) and interface 31.
  EXPECT_EQ(sizeof zv_rec_mode, 16u);
  EXPECT_EQ(find_cs_entry("receiptmode")->vsize, 16);
  EXPECT_EQ(find_cs_entry("interface")->vsize, 32);
  EXPECT_EQ(find_cs_entry("receipt_socket")->vsize, 64);
  EXPECT_EQ(find_cs_entry("config")->vsize, 4097);
  EXPECT_EQ(find_cs_entry("debug")->vsize, 4);
}

TEST_F(Options, GetoptTablesFollowTheRows) {
  // The leading '-' makes GNU getopt return each non-option word as if it were an option with code
  // 1 instead of permuting it; a colon follows every letter whose row takes a value.
  EXPECT_STREQ(zv_short_options(), "-ABC:D:F:IL:N:OQ:R:S:U:VX:YZa:c:d:e:g:h:i:l:n:p:qrt:uvz:");
  const struct option *lo = zv_long_options();
  int n = 0;
  while (lo[n].name) ++n;
  // One long option per row followed by five aliases, then the zero row that stops the count
  // above.
  ASSERT_EQ(n, ZV_NUM_SWITCHES + 5);
  // Index 19 is the 'd' row (A=0 ... c=18, d=19), so long options follow row order; the row itself
  // requires its value even though its debuglevel alias only takes one optionally.
  EXPECT_STREQ(lo[19].name, "debug");
  EXPECT_EQ(lo[19].has_arg, required_argument);
  // Row 0 is the 'A' flag.
  EXPECT_EQ(lo[0].has_arg, no_argument);
  struct Alias {
    const char *name;
    int has_arg;
    int val;
  };
  const Alias aliases[] = {{"port", required_argument, 'p'},
                           {"help", no_argument, 'u'},
                           {"config-file", required_argument, 'c'},
                           {"tpartner", required_argument, 't'},
                           {"debuglevel", optional_argument, 'd'}};
  // The aliases come after all rows, in this order, each mapped to its row's letter.
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(lo[ZV_NUM_SWITCHES + i].name, aliases[i].name);
    EXPECT_EQ(lo[ZV_NUM_SWITCHES + i].has_arg, aliases[i].has_arg);
    EXPECT_EQ(lo[ZV_NUM_SWITCHES + i].val, aliases[i].val);
  }
}

TEST_F(Options, FindCsEntryByLetterOrLongName) {
  // A single character is looked up as a letter; anything longer must equal a long name exactly
  // and case-sensitively, so prefixes, a different case and the empty string find nothing.
  EXPECT_EQ(find_cs_entry("d"), find_cs_entry("debug"));
  // The row's valuep is the global buffer itself, not a copy of it.
  EXPECT_EQ(find_cs_entry("t")->valuep, tpartnerFileName);
  EXPECT_EQ(find_cs_entry("debu"), nullptr);
  EXPECT_EQ(find_cs_entry("TPCONFIG"), nullptr);
  EXPECT_EQ(find_cs_entry(""), nullptr);
}

// ---- usage page --------------------------------------------------------------------

TEST_F(Options, UsagePageFollowsTheColumnRule) {
  std::string page = usage_text();
  auto lines = zvtest::split_lines(page);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Usage: clientd [options] [target] ...");
  EXPECT_EQ(lines[1], "Options:");

  // Whole-line match, so a description wrapped onto another line would fail here.
  auto has_line = [&](const std::string &l) {
    for (const auto &x : lines)
      if (x == l) return true;
    return false;
  };
  EXPECT_TRUE(has_line("  -r, --raw    Flag to force RAW text (not ASN1 message) transfer."));
  EXPECT_TRUE(has_line("  -q, --vhack  Self-signed issuer certificate verify hack flag."));
  // Aliases follow the row's own long name, and value options show "LETTER ARGDESC" and
  // "--name=ARGDESC"; this option column exceeds 13 characters, so the description moves to the
  // next line indented by 15 blanks.
  EXPECT_NE(page.find("  -d DEPTH, --debug=DEPTH, --debuglevel=DEPTH\n" + std::string(15, ' ') +
                      "Debug display depth (for testing purposes only).\n"),
            std::string::npos);
  EXPECT_NE(page.find("  -u, --usage, --help\n" + std::string(15, ' ') +
                      "Displays this usage page.\n"),
            std::string::npos);
  EXPECT_NE(page.find("  -p PORT, --stdport=PORT, --port=PORT\n"), std::string::npos);
  EXPECT_NE(page.find("  -c FILENAME, --config=FILENAME, --config-file=FILENAME\n"),
            std::string::npos);
  EXPECT_NE(page.find("  -t FILENAME, --TPconfig=FILENAME, --tpartner=FILENAME\n"),
            std::string::npos);
  // Embedded line breaks and tabs are kept.
  EXPECT_NE(page.find(std::string(15, ' ') +
                      "Client directory poll delay in seconds\n\t\t(for Directory interface "
                      "only).\n"),
            std::string::npos);

  // Every row: an option line longer than 13 columns stands alone, then the description
  // after 15 blanks; a shorter one shares the line, padded to 15.
  for (int i = 0; i < ZV_NUM_SWITCHES; ++i) {
    // For each row the description plus ".\n" is located, and the 15 characters before it on its
    // line decide the layout: "  -r, --raw" is 11 characters, so four blanks pad it to column 15
    // on the same line.
    const zv_command_switch &r = zv_switches[i];
    std::string desc = std::string(r.description) + ".\n";
    size_t at = page.find(desc);
    ASSERT_NE(at, std::string::npos) << r.long_name;
    // Searching from at - 1 skips a newline at at itself; when none exists, npos + 1 wraps to 0,
    // the start of the page.
    size_t bol = page.rfind('\n', at - 1) + 1;
    std::string before = page.substr(bol, at - bol);
    ASSERT_EQ(before.size(), 15u) << r.long_name;
    // All blanks: the description stands alone, so its option line is the line above.
    if (before == std::string(15, ' ')) {
      // bol - 2 steps over the newline that ends the previous line, so rfind finds the start of
      // that line.
      size_t prev = page.rfind('\n', bol - 2) + 1;
      std::string opt = page.substr(prev, bol - 1 - prev);
      EXPECT_GT(opt.size(), 13u) << opt;
      EXPECT_EQ(opt.rfind(std::string("  -") + r.c, 0), 0u) << opt;
    } else {
      // Padding blanks are stripped to leave just the option column.
      std::string col = before.substr(0, before.find_last_not_of(' ') + 1);
      // At most 13 characters leaves at least two blanks before column 15.
      EXPECT_LE(col.size(), 13u) << col;
      EXPECT_EQ(col, std::string("  -") + r.c + ", --" + r.long_name);
    }
  }
}

// ---- command line ------------------------------------------------------------------

TEST_F(Options, CommandLineSetsValuesAndTheirSource) {
  // 15 characters plus the NUL fill the 16-byte receiptmode buffer exactly.
  std::string long_mode(15, 'm');
  // Non-option words (target1, target2) are interleaved with options and parsing carries on past
  // them; "-d5" attaches its value and "--dirp" is an unambiguous abbreviation of dirpolldelay.
  parse({"/opt/zolvar/sbin/rclientd", "target1", "-v", "-R", long_mode, "-d5", "--indir=abc",
         "--dirp", "7", "-l", "3", "--TPconfig", "tp2.conf", "target2"});
  // program is the base name of argv[0], without its directory.
  EXPECT_STREQ(program, "rclientd");
  EXPECT_EQ(verbose_flag, 1);
  EXPECT_EQ(find_cs_entry("verbose")->csrc, CFG_CLARGS);
  EXPECT_EQ(std::string(zv_rec_mode), std::string(15, 'm'));  // its whole capacity
  EXPECT_EQ(debug_level, 5);
  EXPECT_STREQ(zv_dirpath2, "abc");
  EXPECT_EQ(dir_poll_delay, 7);
  EXPECT_EQ(zv_cluster_num, 3);
  EXPECT_STREQ(tpartnerFileName, "tp2.conf");
  // A row not named on the command line keeps its CFG_DEFAULT tag.
  EXPECT_EQ(find_cs_entry("interface")->csrc, CFG_DEFAULT);
}

TEST_F(Options, ProgramIsTheBaseNameCutTo63Characters) {
  std::string longname(80, 'c');
  // A base name of 80 characters keeps only its first 63.
  parse({"dir/" + longname});
  EXPECT_EQ(std::string(program), std::string(63, 'c'));
  // A second parse replaces program wholesale.
  parse({"failoverd"});
  EXPECT_STREQ(program, "failoverd");
}

TEST_F(Options, OptionalDebugLevelTakesTheNextWordOnlyWhenItIsANumber) {
  // getopt_long hands an optional argument over only when it is attached with '='; taking the next
  // word "5" is the parser's own rule, applied only when that word is a number.
  parse({"clientd", "--debuglevel", "5"});
  EXPECT_EQ(debug_level, 5);
  EXPECT_EQ(find_cs_entry("debug")->csrc, CFG_CLARGS);
  // "verbose" is not a number, so the level and its source stay default, and the word is left as a
  // non-option, so the -v after it is still seen.
  parse({"clientd", "--debuglevel", "verbose", "-v"});
  EXPECT_EQ(debug_level, 0);
  EXPECT_EQ(find_cs_entry("debug")->csrc, CFG_DEFAULT);
  EXPECT_EQ(verbose_flag, 1);  // the word was ignored; -v after it still counts
}

TEST_F(Options, OptionalDebugLevelWithTheValueAttached) {
  parse({"clientd", "--debuglevel=2048", "-v"});
  EXPECT_EQ(debug_level, 2048);
  EXPECT_EQ(verbose_flag, 1);
}

TEST_F(Options, VersionExitsZeroBeforeUsage) {
  // "^$" requires empty standard error: -V exits 0 before any usage page, whichever of -V and -u
  // comes first.
  EXPECT_EXIT(parse({"clientd", "-V", "-u"}), testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(parse({"clientd", "-u", "-V"}), testing::ExitedWithCode(0), "^$");
  // getopt still reports the invalid -x while scanning, yet -V still ends the run with status 0.
  EXPECT_EXIT(parse({"clientd", "-V", "-x"}), testing::ExitedWithCode(0), "invalid option");
  EXPECT_EXIT(parse({"clientd", "--usage"}), testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(parse({"clientd", "--help"}), testing::ExitedWithCode(0), "^$");
}

TEST_F(Options, BadOptionsExitTwoWithTheUsagePageOnStandardError) {
  // Bad options exit with status 2, getopt's complaint first and the usage page after it on
  // standard error.
  EXPECT_EXIT(parse({"clientd", "-x"}), testing::ExitedWithCode(2),
              "invalid option -- 'x'\nUsage: clientd \\[options\\]");
  EXPECT_EXIT(parse({"clientd", "--nosuch"}), testing::ExitedWithCode(2), "Usage: clientd");
  EXPECT_EXIT(parse({"clientd", "-c"}), testing::ExitedWithCode(2),
              "requires an argument -- 'c'\nUsage:");
  // Zero is refused for options that need a positive integer.
  EXPECT_EXIT(parse({"clientd", "-d", "0"}), testing::ExitedWithCode(2),
              "^the `-d' option requires a positive integer argument\nUsage: clientd");
  EXPECT_EXIT(parse({"clientd", "-l", "0"}), testing::ExitedWithCode(2),
              "^the `-l' option requires a positive integer argument\nUsage: clientd");
  // Given by long name, the complaint still names the option by its letter.
  EXPECT_EXIT(parse({"clientd", "--debug=abc"}), testing::ExitedWithCode(2),
              "^the `-d' option requires a positive integer argument\nUsage:");
  EXPECT_EXIT(parse({"clientd", "-n", "abc"}), testing::ExitedWithCode(2),
              "^the `-n' option requires a positive integer argument\nUsage: clientd");
  // "7s" has trailing characters, "-4" is below 1 and "99999999999" is beyond an int; each is
  // refused.
  EXPECT_EXIT(parse({"clientd", "-n", "7s"}), testing::ExitedWithCode(2),
              "^the `-n' option requires a positive integer argument");
  EXPECT_EXIT(parse({"clientd", "-n", "-4"}), testing::ExitedWithCode(2),
              "^the `-n' option requires a positive integer argument");
  EXPECT_EXIT(parse({"clientd", "-n", "99999999999"}), testing::ExitedWithCode(2),
              "^the `-n' option requires a positive integer argument");
  // A value longer than its field is refused, never cut to fit.
  EXPECT_EXIT(parse({"clientd", "-g", std::string(58, '0') + "100000"}),
              testing::ExitedWithCode(2),
              "^the `-g' option's value is longer than 63 characters\nUsage: clientd");
  // Ambiguous abbreviation of a long name.
  EXPECT_EXIT(parse({"clientd", "--s"}), testing::ExitedWithCode(2), "ambiguous");
}

// ---- configuration values ----------------------------------------------------------

TEST_F(Options, LoadConfigPairsRules) {
  struct Case {
    const char *name;
    const char *value;
    int want;
  };
  // A flag is set to 1 by any value, even "no" or "0", and the letter works as well as the long
  // name.
  const Case flags[] = {{"verbose", "no", 1}, {"verbose", "0", 1}, {"v", "x", 1}};
  for (const Case &k : flags) {
    load_config_defaults();
    load_config_pairs(k.name, k.value, 0, CFG_DFLTSECT);
    EXPECT_EQ(verbose_flag, k.want) << k.name << "=" << k.value;
    // The source tag becomes the one passed in, here CFG_DFLTSECT.
    EXPECT_EQ(find_cs_entry("verbose")->csrc, CFG_DFLTSECT);
  }
  // A number is read whole; one that is missing, followed by more than blanks (the file's
  // walk stops the start for it before), below 1 or beyond an int takes the row's default
  // with a warning, except 0 where the default is 0 itself.
  struct Number {
    const char *name, *value;
    // A reference to the global the row writes, so each case can preset it and read the result.
    int &var;
    int want;
    const char *warning;
  } numbers[] = {
      {"debug", "0", debug_level, 0, nullptr},
      {"debug", "-3", debug_level, 0, "Using 0 as default for debug, found [-3]"},
      {"debug", "abc", debug_level, 0, "Using 0 as default for debug, found [abc]"},
      {"debug", "12abc", debug_level, 0, "Using 0 as default for debug, found [12abc]"},
      {"debug", "12 \t", debug_level, 12, nullptr},
      {"d", "2048", debug_level, 2048, nullptr},
      {"dirpolldelay", "7s", dir_poll_delay, 5, "Using 5 as default for dirpolldelay, found [7s]"},
      {"dirpolldelay", "-3", dir_poll_delay, 5, "Using 5 as default for dirpolldelay, found [-3]"},
      {"n", "0", dir_poll_delay, 5, "Using 5 as default for dirpolldelay, found [0]"},
      {"dirpolldelay", "abc", dir_poll_delay, 5,
       "Using 5 as default for dirpolldelay, found [abc]"},
      {"cachesize", "99999999999", zv_cache_size, 128,
       "Using 128 as default for cachesize, found [99999999999]"},
      {"clusternum", "2147483647", zv_cluster_num, 2147483647, nullptr},
  };
  for (const Number &k : numbers) {
    load_config_defaults();
    // Presetting 99 after the defaults shows that a refused value writes the row's default back
    // rather than leaving the variable untouched.
    k.var = 99;
    auto c = capture([&] { load_config_pairs(k.name, k.value, 0, CFG_CFILE); });
    EXPECT_EQ(k.var, k.want) << k.name << "=" << k.value;
    std::vector<std::string> want;
    if (k.warning)
      want.push_back("WARNING: " + std::string(k.warning) +
                     " (not a number from 1 to 2147483647)");
    // An empty list for an accepted number means nothing at all was written to standard error.
    EXPECT_EQ(strip_prefix(c.err), want) << k.name << "=" << k.value;
  }
  // Strings are cut to their capacity; a command-line value is never overwritten.
  load_config_defaults();
  // 100 characters are cut to 31 to fit the interface field's 32 bytes with its NUL.
  load_config_pairs("interface", std::string(100, 'i').c_str(), 0, CFG_CFILE);
  EXPECT_EQ(std::string(zv_interface), std::string(31, 'i'));
  // The command line tags the row CFG_CLARGS, after which a value from the file does not replace
  // it.
  parse({"clientd", "-i", "socket"});
  load_config_pairs("interface", "file", 0, CFG_CFILE);
  EXPECT_STREQ(zv_interface, "socket");
  EXPECT_EQ(find_cs_entry("interface")->csrc, CFG_CLARGS);
  load_config_pairs("nosuchkey", "1", 0, CFG_CFILE);  // no row: nothing happens
}

TEST_F(Options, ConfigDumpListsTheValuesOfOneSource) {
  // The dump below lists only rows tagged CFG_CLARGS: indir from -a and verbose from -v, in table
  // order (the 'a' row comes before the 'v' row).
  parse({"clientd", "-v", "-a", "xin"});
  debug_level = 0x800;
  auto c = capture([] { dump_config(0x800, CFG_CLARGS); });
  EXPECT_EQ(c.err,
            "==== CFG_CLARGS   configuration values ====\n"
            "  STRING: indir = xin\n"
            "  FLAG: verbose = 1\n"
            "== END CFG_CLARGS   configuration values ==\n");
  // A source value outside the known ones is labelled "unknown" and lists no rows.
  auto d = capture([] { dump_config(0x800, static_cast<config_src_t>(9)); });
  EXPECT_EQ(d.err, "==== unknown configuration values ====\n== END unknown configuration values ==\n");
  // With debug_level 1 the dump for mask 0x800 prints nothing at all.
  debug_level = 1;
  auto none = capture([] { dump_config(0x800, CFG_DEFAULT); });
  EXPECT_EQ(none.err, "");
  debug_level = 0x800;
  auto dflt = capture([] { dump_config(0x800, CFG_DEFAULT); });
  EXPECT_NE(dflt.err.find("  INTEGER: cachesize = 128\n"), std::string::npos);
  EXPECT_NE(dflt.err.find("  STRING: receipt_socket = 127.0.0.1:8000\n"), std::string::npos);
}

// ---- configuration file ------------------------------------------------------------

TEST_F(Options, MissingFileSaysItDoesNotExist) {
  std::string path = dir_ + "/absent.conf";
  // A missing file fails the [default] pass with -1 and names the path it was given.
  auto c = capture([&] { EXPECT_EQ(read_config_default_section(path.c_str()), -1); });
  EXPECT_EQ(c.err, "ERROR: The Zolvar configuration file (" + path + ") does not exist\n");
}

// A settings file is read by name only when it is a regular file (a link to one is
// followed), opened without waiting, and only up to its bound: a FIFO would hold the
// start for ever, a link to a device feed it without end. Each is refused at once,
// naming what the file is.
TEST_F(Options, SettingsFileIsARegularFileOfBoundedSize) {
  // The link points to a valid file and must be followed to it.
  const std::string good = write_conf("process_names = clientd\n", "good.conf");
  ASSERT_EQ(symlink(good.c_str(), (dir_ + "/link.conf").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo.conf").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir_ + "/dir.conf").c_str(), 0700), 0);
  // The link leads to a device that would never end, so it must be judged by what it points to.
  ASSERT_EQ(symlink("/dev/zero", (dir_ + "/zero.conf").c_str()), 0);
  const std::string big = write_conf("process_names = clientd\n", "big.conf");
  // truncate extends the file with zero bytes to one byte past the bound; the next call makes a
  // file exactly at the bound.
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(ZV_MAX_SETTINGS_FILE) + 1), 0);
  ASSERT_EQ(truncate(write_conf("", "full.conf").c_str(),
                     static_cast<off_t>(ZV_MAX_SETTINGS_FILE)),
            0);
  const struct {
    const char *name;
    const char *why;  // nullptr: read
  } cases[] = {
      {"link.conf", nullptr},
      {"fifo.conf", "is a FIFO, not a regular file"},
      {"dir.conf", "is a directory, not a regular file"},
      {"zero.conf", "is a device, not a regular file"},
      {"big.conf", "is longer than 16777216 bytes, the most a settings file is read to"},
      // At its bound it is read (all NULs: no process_names in it).
      {"full.conf", nullptr},
  };
  for (const auto &c : cases) {
    // Globals are reset per case because an accepted file loads values the next case must not see.
    rtt::reset_globals();
    const std::string path = dir_ + "/" + c.name;
    int rc = 0;
    auto cap = capture([&] { rc = read_config_default_section(path.c_str()); });
    // Called after every read, whether it succeeded or not.
    zv_config_release();
    if (c.why == nullptr) {
      // Only the type and size refusals are ruled out; full.conf may still fail for lacking
      // process_names, under a different message, so rc is not checked here.
      EXPECT_EQ(cap.err.find("ERROR: The Zolvar configuration file"), std::string::npos)
          << c.name << cap.err;
      continue;
    }
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_EQ(cap.err, "ERROR: The Zolvar configuration file (" + path + ") " + c.why + "\n");
  }
}

TEST_F(Options, SyntaxErrorReportsItsLine) {
  std::string path = write_conf("process_names = a\n# comment\nthis line has no equals sign\n");
  auto c = capture([&] { EXPECT_EQ(read_config_default_section(path.c_str()), -1); });
  EXPECT_EQ(c.err, "ERROR: Error on line 3 of the Zolvar configuration file (" + path + ")\n");
}

TEST_F(Options, DefaultSectionMustNameTheProcesses) {
  // process_names counts only in the [default] part before the first header; giving it inside
  // [clientd] does not satisfy the requirement.
  std::string path = write_conf("debug = 1\n[clientd]\nprocess_names = clientd\n");
  auto c = capture([&] { EXPECT_EQ(read_config_default_section(path.c_str()), -1); });
  EXPECT_EQ(c.err,
            "ERROR: Cannot find REQUIRED field (process_names) in the Zolvar configuration file (" +
                path + ").\n  Cannot continue.\n");
}

TEST_F(Options, PrecedenceCommandLineOwnSectionDefaultBuiltIn) {
  struct Case {
    std::string dflt;
    std::string own;
    std::vector<std::string> args;
    const char *want;
    config_src_t src;
  };
  const Case cases[] = {
      {"", "", {}, "in_dir", CFG_DEFAULT},
      {"indir = d_dir\n", "", {}, "d_dir", CFG_CFILE},  // the own section reads [default] too
      {"indir = d_dir\n", "indir = s_dir\n", {}, "s_dir", CFG_CFILE},
      {"indir = d_dir\n", "indir = s_dir\n", {"-a", "c_dir"}, "c_dir", CFG_CLARGS},
      {"", "indir = s_dir\n", {"--indir=c_dir"}, "c_dir", CFG_CLARGS},
      {"indir = d_dir\n", "indir =\n", {}, "d_dir", CFG_DFLTSECT},  // empty value ignored
  };
  for (const Case &k : cases) {
    rtt::reset_globals();
    std::vector<std::string> words = {"clientd"};
    words.insert(words.end(), k.args.begin(), k.args.end());
    // The own section is always present, with the required process_type, ahead of the case's extra
    // lines.
    Loaded l = load("process_names = clientd\n" + k.dflt +
                        "[clientd]\nprocess_type = CLIENT_PROCESS\n" + k.own,
                    words);
    ASSERT_EQ(l.dflt, 0) << l.io.err;
    ASSERT_EQ(l.walk, 0) << l.io.err;
    EXPECT_STREQ(zv_dirpath2, k.want) << k.dflt << "|" << k.own;
    EXPECT_EQ(find_cs_entry("indir")->csrc, k.src) << k.dflt << "|" << k.own;
  }
}

TEST_F(Options, DefaultSectionAloneGivesItsSource) {
  std::string path = write_conf("process_names = clientd\nindir = d_dir\nverbose = no\nraw =\n");
  // Without -c; the path is handed straight to the [default] pass.
  parse({"clientd"});
  ASSERT_EQ(read_config_default_section(path.c_str()), 0);
  EXPECT_STREQ(zv_dirpath2, "d_dir");
  EXPECT_EQ(find_cs_entry("indir")->csrc, CFG_DFLTSECT);
  EXPECT_EQ(verbose_flag, 1);
  // "raw =" has an empty value, so the flag and its CFG_DEFAULT tag stay as they were, while
  // "verbose = no" still sets its flag.
  EXPECT_EQ(rawMessage_flag, 0);
  EXPECT_EQ(find_cs_entry("raw")->csrc, CFG_DEFAULT);
}

TEST_F(Options, NameNotListedStillGetsTheDefaultSection) {
  // failoverd has a section but is not listed in process_names, so only [default] applies to it
  // and its own indir is not read.
  Loaded l = load("process_names = clientd\nindir = d_dir\n"
                  "[clientd]\nprocess_type = CLIENT_PROCESS\nindir = s_dir\n"
                  "[failoverd]\nprocess_type = FAILOVER_PROCESS\nindir = f_dir\n",
                  {"failoverd"});
  EXPECT_EQ(l.walk, 0) << l.io.err;
  EXPECT_STREQ(zv_dirpath2, "d_dir");
}

TEST_F(Options, ConfigKeyInTheFileOnlyRenames) {
  Loaded l = load("process_names = clientd\nconfig = other.conf\n"
                  "[clientd]\nprocess_type = CLIENT_PROCESS\nindir = s_dir\n",
                  {"clientd"});
  EXPECT_EQ(l.walk, 0);
  // The -c on the command line wins, and the file already loaded stays in use.
  EXPECT_EQ(std::string(configFileName), dir_ + "/zolvar.conf");
  EXPECT_STREQ(zv_dirpath2, "s_dir");
}

TEST_F(Options, TpconfigKeyInTheOwnSection) {
  Loaded l = load("process_names = clientd\nTPconfig = dflt_tp.conf\n"
                  "[clientd]\nprocess_type = CLIENT_PROCESS\nTPconfig = own_tp.conf\n",
                  {"clientd"});
  EXPECT_EQ(l.walk, 0);
  // The own section's TPconfig overrides the one in [default].
  EXPECT_STREQ(tpartnerFileName, "own_tp.conf");
}

// `text` with `lines` put right after the first `header` (a section is never given twice).
std::string with_lines_after(std::string text, const std::string &header,
                             const std::string &lines) {
  // Only the first occurrence is used; a text without the header comes back unchanged.
  size_t at = text.find(header);
  if (at != std::string::npos) text.insert(at + header.size(), lines);
  return text;
}

std::string cluster_conf(const std::string &extra) {
  // zvp1 gives zvversion 3 and zvp2 gives none, which makes the walk warn and use 2 for it; the
  // order of names fixes the ZVP slots, zvp1 first.
  return "process_names = rcv, srv, hsrv, zvp1, clientd, zvp2\n" + extra +
         "[rcv]\nprocess_type = RECEIPT_PROCESS\n"
         "[srv]\nprocess_type = STD_SERVER_PROCESS\n"
         "[hsrv]\nprocess_type = HPR_SERVER_PROCESS\n"
         "[clientd]\nprocess_type = CLIENT_PROCESS\n"
         "[zvp1]\nprocess_type = ZVP_PROCESS\nkey = k1.pem\ncert = c1.pem\nzvversion = 3\n"
         "[zvp2]\nprocess_type = ZVP_PROCESS\nkey = k2.pem\ncert = c2.pem\n";
}

TEST_F(Options, ClusterNumberShiftsTheListedSockets) {
  // Run with -d 1; the default-socket lines below are expected in the output of this run.
  debug_level = 0;
  Loaded l = load(cluster_conf("clusternum = 2\n"), {"clientd", "-d", "1"});
  ASSERT_EQ(l.walk, 0) << l.io.err;
  // Cluster number 2 added to each default port: receipt 8000+2, std server 8001+2, hpri server
  // 8002+2, and ZVP slot i 8003+i+2, so 8005 and 8006.
  EXPECT_STREQ(zv_receipt_socaddr, "127.0.0.1:8002");
  EXPECT_STREQ(zv_server_socaddr, "127.0.0.1:8003");
  EXPECT_STREQ(zv_hpserver_socaddr, "127.0.0.1:8004");
  auto err = strip_prefix(l.io.err);
  auto has = [&](const std::string &s) {
    for (const auto &e : err)
      if (e == s) return true;
    return false;
  };
  EXPECT_TRUE(has("Using default transport socket [127.0.0.1:8002] for receipt process"))
      << l.io.err;
  EXPECT_TRUE(has("Using default transport socket [127.0.0.1:8003] for std server process"));
  EXPECT_TRUE(has("Using default transport socket [127.0.0.1:8004] for hpri server process"));
  EXPECT_TRUE(has("Using default transport socket [127.0.0.1:8005] for zvp process [zvp1]"));
  EXPECT_TRUE(has("Using default transport socket [127.0.0.1:8006] for zvp process [zvp2]"));
  EXPECT_TRUE(has("WARNING: Using 2 as the default ZV version for zvp process [zvp2]"));
  // The last ZVP_PROCESS section loaded names the files that start-up checks.
  EXPECT_STREQ(keyFileName, "k2.pem");
  EXPECT_STREQ(certificateFileName, "c2.pem");
  // Slots 0 and 1 in list order.
  ASSERT_EQ(process_zvp_section("zvp1", 0, ZVP_SECTION, CFG_CFILE), 0);
  EXPECT_STREQ(zv_zvpproc_socaddr, "127.0.0.1:8005");
  EXPECT_EQ(zvp_version, 3);
  ASSERT_EQ(process_zvp_section("zvp2", 1, ZVP_SECTION, CFG_CFILE), 0);
  EXPECT_STREQ(zv_zvpproc_socaddr, "127.0.0.1:8006");
  EXPECT_EQ(zvp_version, 2);
  EXPECT_EQ(process_zvp_section("zvp3", 2, ZVP_SECTION, CFG_CFILE), -1);
}

// A cluster number in the process's own section shifts every default address, wherever
// that section stands in process_names: one file gives one address.
TEST_F(Options, ClusterNumberInTheOwnSectionShiftsWhateverTheOrder) {
  // The own section stands first in one list and last in the other; both must give the same
  // addresses.
  for (const char *names : {"clientd, rcv, zvp1", "rcv, zvp1, clientd"}) {
    rtt::reset_globals();
    Loaded l = load(std::string("process_names = ") + names +
                        "\n[clientd]\nprocess_type = CLIENT_PROCESS\nclusternum = 2\n"
                        "[rcv]\nprocess_type = RECEIPT_PROCESS\n"
                        "[zvp1]\nprocess_type = ZVP_PROCESS\nkey = k1.pem\ncert = c1.pem\n",
                    {"clientd"});
    ASSERT_EQ(l.walk, 0) << names << "\n" << l.io.err;
    EXPECT_EQ(zv_cluster_num, 2) << names;
    EXPECT_STREQ(zv_receipt_socaddr, "127.0.0.1:8002") << names;
    // Slot 0 default 8003 shifted by 2 gives 8005, though clientd's section comes after zvp1 in
    // the second list.
    ASSERT_EQ(process_zvp_section("zvp1", 0, ZVP_SECTION, CFG_CFILE), 0);
    EXPECT_STREQ(zv_zvpproc_socaddr, "127.0.0.1:8005") << names;
  }
}

TEST_F(Options, KindNotListedKeepsItsDefaultWithoutShift) {
  Loaded l = load("process_names = clientd, rcv\nclusternum = 2\n"
                  "[clientd]\nprocess_type = CLIENT_PROCESS\n"
                  "[rcv]\nprocess_type = RECEIPT_PROCESS\n",
                  {"clientd"});
  ASSERT_EQ(l.walk, 0);
  EXPECT_STREQ(zv_receipt_socaddr, "127.0.0.1:8002");
  // srv and hsrv are not listed, so they keep 8001 and 8002 unshifted, while the listed rcv gets
  // 8000+2.
  EXPECT_STREQ(zv_server_socaddr, "127.0.0.1:8001");
  EXPECT_STREQ(zv_hpserver_socaddr, "127.0.0.1:8002");
}

TEST_F(Options, TransportListenPortReplacesAndTheCommandLineWins) {
  std::string conf = cluster_conf("clusternum = 1\n");
  conf = with_lines_after(conf, "[rcv]\n", "transport_listen_port = 10.0.0.5:9100\n");
  conf = with_lines_after(conf, "[srv]\n", "transport_listen_port = 10.0.0.6:9101\n");
  Loaded l = load(conf, {"clientd", "-U", "192.168.1.1:7000"});
  ASSERT_EQ(l.walk, 0) << l.io.err;
  // -U on the command line beats the rcv section's transport_listen_port.
  EXPECT_STREQ(zv_receipt_socaddr, "192.168.1.1:7000");
  EXPECT_STREQ(zv_server_socaddr, "10.0.0.6:9101");
  // hsrv has no listen port of its own: 8002 shifted by cluster number 1.
  EXPECT_STREQ(zv_hpserver_socaddr, "127.0.0.1:8003");
}

TEST_F(Options, OwnZvpSectionSetsTheIdentityGlobals) {
  Loaded l = load(with_lines_after(cluster_conf(""), "[zvp2]\n",
                                   "transport_listen_port = 127.0.0.1:9999\n"
                                   "zvversion = 3\nverbose = yes\n"),
                  {"zvp2"});
  ASSERT_EQ(l.walk, 0) << l.io.err;
  EXPECT_EQ(zvp_version, 3);
  EXPECT_STREQ(zv_zvpproc_socaddr, "127.0.0.1:9999");
  EXPECT_EQ(verbose_flag, 1);
  // The own section's verbose is tagged CFG_CFILE.
  EXPECT_EQ(find_cs_entry("verbose")->csrc, CFG_CFILE);
}

// messages lists the expected lines in order; "(CONF)" is replaced with the real settings path
// before comparing.
struct WalkError {
  std::string conf;
  std::vector<std::string> messages;
};

TEST_F(Options, WalkErrorsAreLoggedAndFailTheWalk) {
  const WalkError cases[] = {
      {"process_names = a, b\n[a]\nprocess_type = CLIENT_PROCESS\n[b]\nindir = x\n",
       {"ERROR: Cannot find REQUIRED field (process_type) for process [b]"}},
      {"process_names = a\n[a]\nprocess_type = client_process\n",
       {"ERROR: Cannot find a valid value for field (process_type) for process [a]. Found "
        "[client_process], valid values are: CLIENT_PROCESS, RECEIPT_PROCESS, "
        "STD_SERVER_PROCESS, HPR_SERVER_PROCESS, FAILOVER_PROCESS, or ZVP_PROCESS"}},
      {"process_names = z\n[z]\nprocess_type = ZVP_PROCESS\nzvversion = 3\ncert = c.pem\n",
       {"ERROR: Cannot find REQUIRED field (key) for zvp process [z]",
        "ERROR: Cannot load the local identity of zvp process [z]"}},
      {"process_names = z\n[z]\nprocess_type = ZVP_PROCESS\nzvversion = 2\nkey = k.pem\n",
       {"ERROR: Cannot find REQUIRED field (cert) for zvp process [z]",
        "ERROR: Cannot load the local identity of zvp process [z]"}},
      {"process_names = , ,\n", {"ERROR: Cannot find any process names in the process_names "
                                  "field in the Zolvar configuration file (CONF)"}},
  };
  for (const WalkError &k : cases) {
    rtt::reset_globals();
    Loaded l = load(k.conf, {"clientd"});
    // Every case passes the [default] pass; the failure comes only from the walk.
    ASSERT_EQ(l.dflt, 0) << l.io.err;
    EXPECT_EQ(l.walk, -1) << k.conf;
    std::vector<std::string> want;
    for (const auto &m : k.messages) {
      std::string s = m;
      size_t at = s.find("(CONF)");
      if (at != std::string::npos) s.replace(at, 6, "(" + dir_ + "/zolvar.conf)");
      want.push_back(s);
    }
    EXPECT_EQ(strip_prefix(l.io.err), want) << k.conf;
  }
}

// The file is judged whole before any of it is applied: a key or section given twice, a
// key the running process's own section does not read, a value longer than its field, a
// section listed twice and a section that names its socket twice stop the start, naming
// file, section and key; an unknown key in [default] or in another listed section (which
// other processes of an installation read) is only said, and so is a section named like
// the process that is not listed, and so not read.
TEST_F(Options, TheFileIsWalkedWholeBeforeAnythingIsApplied) {
  const std::string base =
      "process_names = clientd, failoverd, izvp\n[clientd]\nprocess_type = CLIENT_PROCESS\n"
      "[failoverd]\nprocess_type = FAILOVER_PROCESS\nfailover_mode = N\n"
      "[izvp]\nprocess_type = ZVP_PROCESS\nkey = k.pem\ncert = c.pem\nserver_extension = 1\n";
  // 58 zeros plus "100000" make 64 characters, one over the 63-character limit.
  const std::string port64 = std::string(58, '0') + "100000";
  struct Case {
    std::string conf;
    std::string program;
    // Expected result of the [default] pass: 0 when the file only draws warnings, -1 when it is
    // refused.
    int dflt;
    std::vector<std::string> messages;
  } cases[] = {
      {"verbose_mode = yes\n" + base, "clientd", 0,
       {"WARNING: Unknown key verbose_mode in section [default] of the Zolvar configuration "
        "file (CONF) - no process of this system reads it",
        "WARNING: Unknown key server_extension in section [izvp] of the Zolvar configuration "
        "file (CONF) - no process of this system reads it"}},
      {with_lines_after(base, "[izvp]\n", "transport_listen_prot = 127.0.0.1:9000\n") +
           "[rclientd]\nprocess_type = RECEIPT_PROCESS\n",
       "rclientd", 0,
       {"WARNING: Unknown key transport_listen_prot in section [izvp] of the Zolvar "
        "configuration file (CONF) - no process of this system reads it",
        "WARNING: Unknown key server_extension in section [izvp] of the Zolvar configuration "
        "file (CONF) - no process of this system reads it",
        "WARNING: Section [rclientd] of the Zolvar configuration file (CONF) is named like "
        "this process but is not listed in process_names - it is not read"}},
      {"process_names = clientd, rcv\n[clientd]\nprocess_type = CLIENT_PROCESS\n"
       "[rcv]\nprocess_type = RECEIPT_PROCESS\ntransport_listen_port = 127.0.0.1:9000\n"
       "receipt_socket = 127.0.0.1:9001\n",
       "clientd", -1,
       {"ERROR: Section [rcv] of the Zolvar configuration file (CONF) gives both "
        "transport_listen_port and receipt_socket, which name the same socket - give one of "
        "them"}},
      {"process_names = clientd, izvp clientd\n" + base.substr(base.find('\n') + 1), "clientd",
       -1,
       {"WARNING: Unknown key server_extension in section [izvp] of the Zolvar configuration "
        "file (CONF) - no process of this system reads it",
        "ERROR: Section [clientd] is listed twice in process_names of the Zolvar configuration "
        "file (CONF), as names 1 and 3"}},
      {with_lines_after(base, "[clientd]\n", "indri = in2\nkey = k.pem\n"), "clientd", -1,
       {"ERROR: Unknown key indri in section [clientd] of the Zolvar configuration file (CONF)",
        "ERROR: Key key in section [clientd] of the Zolvar configuration file (CONF) is not read "
        "in a CLIENT_PROCESS section"}},
      {with_lines_after(base, "[clientd]\n", "indir = a\nindir = b\n"), "clientd", -1,
       {"ERROR: Key indir is given twice in section [clientd] of the Zolvar configuration file "
        "(CONF), on lines 3 and 4"}},
      {base + "[clientd]\nindir = b\n", "clientd", -1,
       {"ERROR: Section [clientd] is given twice in the Zolvar configuration file (CONF), on "
        "lines 2 and 12"}},
      {with_lines_after(base, "[clientd]\n", "insocket = " + port64 + "\n"), "clientd", -1,
       {"ERROR: Value (" + port64 + ") of insocket in section [clientd] is longer than 63 "
        "characters in the Zolvar configuration file (CONF)."}},
      // A number is read whole: by its leading digits "1O" and "1e3" would be 1.
      {"clusternum = 1O\n" + with_lines_after(base, "[clientd]\n", "dirpolldelay = 1e3\n"),
       "clientd", -1,
       {"ERROR: Value (1O) of clusternum in section [default] of the Zolvar configuration file "
        "(CONF) is not a number: something follows its digits",
        "ERROR: Value (1e3) of dirpolldelay in section [clientd] of the Zolvar configuration "
        "file (CONF) is not a number: something follows its digits"}},
      {with_lines_after(base, "[failoverd]\n", "outsocket = 127.0.0.1:" + port64 + "\n"),
       "failoverd", -1,
       {"ERROR: Value (127.0.0.1:" + port64 + ") of outsocket in section [failoverd] is longer "
        "than 63 characters in the Zolvar configuration file (CONF)."}},
  };
  for (const Case &k : cases) {
    rtt::reset_globals();
    Loaded l = load(k.conf, {k.program});
    EXPECT_EQ(l.dflt, k.dflt) << k.conf;
    std::vector<std::string> want;
    for (std::string m : k.messages) {
      size_t at = m.find("(CONF)");
      if (at != std::string::npos) m.replace(at, 6, "(" + dir_ + "/zolvar.conf)");
      want.push_back(m);
    }
    std::vector<std::string> got = strip_prefix(l.io.err);
    // A refused file is not applied, not even its [default] section.
    if (k.dflt != 0) {
      // With the file refused, indir still carries its built-in tag.
      EXPECT_EQ(find_cs_entry("indir")->csrc, CFG_DEFAULT);
    }
    // Only the leading messages are compared; further lines are left unchecked, and a shorter
    // output still fails.
    got.resize(std::min(got.size(), want.size()));
    EXPECT_EQ(got, want) << k.conf << l.io.err;
  }
}

TEST_F(Options, ProcessTypeFromTheDefaultSectionStandsIn) {
  // No [clientd] section exists at all; process_type in [default] fills in for it and the walk
  // succeeds.
  Loaded l = load("process_names = clientd\nprocess_type = CLIENT_PROCESS\n", {"clientd"});
  EXPECT_EQ(l.walk, 0) << l.io.err;
}

TEST_F(Options, FailedSectionSlotIsReused) {
  Loaded l = load("process_names = z1, z2\n"
                  "[z1]\nprocess_type = ZVP_PROCESS\ncert = c.pem\n"
                  "[z2]\nprocess_type = ZVP_PROCESS\nkey = k2.pem\ncert = c2.pem\n",
                  {"clientd"});
  // z1 lacks its key, so the walk fails, yet it goes on to load z2.
  EXPECT_EQ(l.walk, -1);
  // z2 took slot 0, the slot z1 could not fill.
  ASSERT_EQ(process_zvp_section("z2", 0, ZVP_SECTION, CFG_CFILE), 0);
  // With no cluster number, slot 0 defaults to 8003.
  EXPECT_STREQ(zv_zvpproc_socaddr, "127.0.0.1:8003");
}

TEST_F(Options, MoreThan64ZvpSectionsEndTheWalk) {
  std::string names, sections;
  for (int i = 0; i < 66; ++i) {
    names += (i ? ", z" : "z") + std::to_string(i);
    sections += "[z" + std::to_string(i) + "]\nprocess_type = ZVP_PROCESS\n";
  }
  // key, cert and zvversion in [default] supply every ZVP section, so only the count of sections
  // can fail.
  Loaded l = load("process_names = " + names + "\nkey = k.pem\ncert = c.pem\nzvversion = 2\n" + sections,
                  {"clientd"});
  EXPECT_EQ(l.walk, -1);
  // Exactly one error line is written once the limit of 64 sections is exceeded.
  EXPECT_EQ(strip_prefix(l.io.err),
            std::vector<std::string>{"ERROR: Too many ZVP processes in the Zolvar "
                                     "configuration file: " +
                                     dir_ + "/zolvar.conf"});
}

}  // namespace
