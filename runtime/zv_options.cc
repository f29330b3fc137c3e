#include "runtime/zv_options.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "runtime/zv_globals.h"
#include "runtime/zv_handles.h"
#include "runtime/zv_log.h"
#include "runtime/zv_process.h"
#include "runtime/zv_services.h"

namespace {

// Wraps five ints so a braced list like {{0, 0, 1, 1, 0}} can be passed by value to the row
// builders and copied element by element into a row's sections.
struct sections_t {
  int v[5];
};

// Fills every field of a switch row. The source starts as CFG_DEFAULT and required as 0, and the
// caller sets default_value for the row's type. valuep points at the global the row writes, and
// vsize is that global's size in bytes.
zv_command_switch row(char c, config_type_t type, char *valuep, int vsize,
                      const char *long_name, const char *argdesc, const char *description,
                      int val_required, sections_t s) {
  zv_command_switch r{};
  r.c = c;
  r.type = type;
  r.valuep = valuep;
  r.vsize = vsize;
  r.csrc = CFG_DEFAULT;
  r.long_name = long_name;
  r.argdesc = argdesc;
  r.description = description;
  r.val_required = val_required;
  r.required = 0;
  for (int i = 0; i < 5; ++i) r.sections[i] = s.v[i];
  return r;
}

// A flag row takes no argument (val_required 0) and defaults to 0; its int global is written
// through valuep.
zv_command_switch flag_row(char c, const char *name, int &var, const char *desc,
                           sections_t s) {
  zv_command_switch r =
      row(c, flag, reinterpret_cast<char *>(&var), 4, name, nullptr, desc, 0, s);
  r.default_value.flag = 0;
  return r;
}

// A positive_int row requires an argument. dflt is what load_config_defaults writes and what
// load_config_pairs falls back to on a bad file value.
zv_command_switch int_row(char c, const char *name, int dflt, const char *arg, int &var,
                          const char *desc, sections_t s) {
  zv_command_switch r =
      row(c, positive_int, reinterpret_cast<char *>(&var), 4, name, arg, desc, 1, s);
  r.default_value.posint = dflt;
  return r;
}

// Takes the char array by reference so N, the array's full size, becomes vsize; copy_string then
// keeps at most N - 1 characters plus the terminator.
template <size_t N>
zv_command_switch str_row(char c, const char *name, const char *dflt, const char *arg,
                          char (&var)[N], const char *desc, sections_t s) {
  zv_command_switch r = row(c, string, var, static_cast<int>(N), name, arg, desc, 1, s);
  r.default_value.pstr = dflt;
  return r;
}

// The terminating row (letter 0, type ignore) after the real rows. Every loop over the table stops
// at ZV_NUM_SWITCHES and never reaches it.
zv_command_switch end_row() {
  zv_command_switch r = row(0, ignore, nullptr, 4, "_END_", nullptr,
                            "End Of List of configuration values", 0, {{0, 0, 0, 0, 0}});
  r.default_value.posint = 0;
  return r;
}

}  // namespace

// Names a process_type value must match exactly. The index found is the section kind used by
// section_kind and walk_process_names_list, and by the error message that lists every valid value.
const char *const section_types[ZV_NUM_SECTION_TYPES] = {
    "CLIENT_PROCESS",     "RECEIPT_PROCESS",  "STD_SERVER_PROCESS",
    "HPR_SERVER_PROCESS", "FAILOVER_PROCESS", "ZVP_PROCESS",
};

// clang-format off
zv_command_switch zv_switches[ZV_NUM_SWITCHES + 1] = {
  flag_row('A', "sloppyallow", zv_sloppy_allow_flag,
           "Flag to allow receipt of any type of messages from\n\t\tactive trading partners (for testing purposes only)",
           {{0, 0, 0, 0, 1}}),
  flag_row('B', "sloppyinactive", zv_sloppy_inactive_flag,
           "Flag to allow receipt of message from inactive trading\n\t\tpartners (for testing purposes only)",
           {{0, 0, 0, 0, 1}}),
  int_row('C', "cachesize", 128, "ENTRIES", zv_cache_size,
          "Server session cache size (in session entries)", {{0, 0, 0, 0, 1}}),
  str_row('D', "outdir", "out_dir", "PATH", zv_dirpath,
          "Output directory name (for Directory interface only)", {{0, 0, 1, 1, 0}}),
  str_row('F', "file", "test_file", "FILENAME", zv_filename,
          "Input or output file name (for File interface only)", {{1, 0, 1, 0, 0}}),
  flag_row('I', "ignoredupreceipts", zv_ignoreDupeReceipts_flag,
           "Flag to allow duplicate receipts without triggering errors\n\t\t(for testing purposes only)",
           {{0, 0, 0, 0, 1}}),
  int_row('L', "loopbackdelay", 0, "SECONDS", zv_loopback_delay,
          "Debug loopback delay in seconds (for testing purposes only)", {{0, 0, 0, 0, 1}}),
  str_row('N', "server_socket", "127.0.0.1:8001", "SOCKETADDRESS:PORT", zv_server_socaddr,
          "Standard Server socket address and port (for process tcp pipes only)",
          {{1, 0, 1, 0, 0}}),
  flag_row('O', "oneshot", oneshot_flag,
           "Flag to force processing of only a single transaction", {{1, 0, 1, 0, 0}}),
  str_row('Q', "hpri_server_socket", "127.0.0.1:8002", "SOCKETADDRESS:PORT",
          zv_hpserver_socaddr,
          "Hi Priority Server socket address and port (for process tcp pipes only)",
          {{1, 0, 1, 0, 0}}),
  str_row('R', "receiptmode", "internal", "MODE", zv_rec_mode,
          "Receipt mode supported. May be either internal or external", {{0, 0, 0, 0, 1}}),
  str_row('S', "outsocket", "127.0.0.1", "SOCKETADDRESS:PORT", zv_socaddr,
          "Output socket address and port (for Socket interface only)", {{0, 0, 1, 1, 0}}),
  str_row('U', "receipt_socket", "127.0.0.1:8000", "SOCKETADDRESS:PORT", zv_receipt_socaddr,
          "Receipt Client socket address and port (for process tcp pipes only)",
          {{1, 0, 1, 0, 0}}),
  flag_row('V', "version", print_version_flag,
           "Prints the Zolvar product version - then exits", {{0, 0, 0, 0, 0}}),
  str_row('X', "failover_path", "/opt/zolvar3/data", "PATH", failoverd_dir_path,
          "Failover data directory path (/opt/zolvar3/data is the default)",
          {{1, 0, 1, 0, 0}}),
  flag_row('Y', "savereceipts", zv_save_receipt_flag,
           "Flag to force storage of all inbound and outbound receipts", {{0, 0, 1, 1, 0}}),
  flag_row('Z', "packetmode", zv_packet_mode_flag,
           "Forces ZV Input packet format support only", {{1, 0, 0, 0, 0}}),
  str_row('a', "indir", "in_dir", "PATH", zv_dirpath2,
          "Input directory name (for Directory interface only)", {{1, 0, 0, 0, 0}}),
  str_row('c', "config", "zolvar.conf", "FILENAME", configFileName,
          "Zolvar configuration file name - default is zolvar.conf", {{0, 0, 0, 0, 1}}),
  int_row('d', "debug", 0, "DEPTH", debug_level,
          "Debug display depth (for testing purposes only)", {{0, 0, 0, 0, 1}}),
  str_row('e', "entropy", "/tmp/entropy", "FILENAME", zv_entropySource,
          "Entropy source (file) required for cryptographic calculations", {{0, 0, 0, 0, 1}}),
  str_row('g', "insocket", "6500", "SOCKETPORT", zv_socaddr2,
          "Input socket port (for Socket interface only)", {{1, 0, 0, 0, 0}}),
  int_row('h', "hipriport", 6998, "PORT", server_hipriport,
          "High priority server port (for Hipri Server process only)", {{0, 0, 0, 1, 0}}),
  str_row('i', "interface", "dir", "TYPE", zv_interface,
          "Input (client) or output (server) interface supported. May be\n\t\tany of the following: file, dir, or socket",
          {{1, 0, 1, 1, 0}}),
  int_row('l', "clusternum", 0, "CLUSTERNUM", zv_cluster_num,
          "Set cluster number for operations", {{1, 0, 0, 0, 0}}),
  int_row('n', "dirpolldelay", 5, "SECONDS", dir_poll_delay,
          "Client directory poll delay in seconds\n\t\t(for Directory interface only)",
          {{1, 0, 0, 0, 0}}),
  int_row('p', "stdport", 6999, "PORT", server_stdport,
          "Standard server port (for Std Server process only)", {{0, 0, 1, 0, 0}}),
  flag_row('q', "vhack", verify_hack_flag,
           "Self-signed issuer certificate verify hack flag", {{0, 0, 0, 0, 1}}),
  flag_row('r', "raw", rawMessage_flag,
           "Flag to force RAW text (not ASN1 message) transfer", {{0, 0, 0, 0, 1}}),
  str_row('t', "TPconfig", "tpartner.conf", "FILENAME", tpartnerFileName,
          "Zolvar trading partner configuration file name -\n\t\tdefault is tpartner.conf",
          {{0, 0, 0, 0, 1}}),
  flag_row('u', "usage", usage_flag, "Displays this usage page", {{0, 0, 0, 0, 0}}),
  flag_row('v', "verbose", verbose_flag,
           "Flag to force A LOT of logging to stdout and log files", {{0, 0, 0, 0, 1}}),
  str_row('z', "CAfile", "ca_cert.pem", "FILENAME", CAfileName,
          "Certificate Authority (CA) file (in PEM format)", {{1, 1, 1, 1, 0}}),
  end_row(),
};
// clang-format on

namespace {

// printf format shared by the loops over the table for a row type that no case handles; it is
// written to stderr or through zv_log with the type's number.
constexpr char kUnknownType[] = "default:ERROR unknown Type of option found %d - ignoring\n";

// An extra long spelling of an existing short letter. init_switches appends these after the
// table's own long names, so getopt_long returns the same letter for either spelling.
struct long_alias {
  const char *name;
  int has_arg;
  char letter;
};
// debuglevel takes an optional argument, so parse_args may take its value from the next argument
// when that starts with a digit.
constexpr long_alias long_option_aliases[] = {
    {"port", required_argument, 'p'},
    {"help", no_argument, 'u'},
    {"config-file", required_argument, 'c'},
    {"tpartner", required_argument, 't'},
    {"debuglevel", optional_argument, 'd'},
};
constexpr int kNumAliases = sizeof long_option_aliases / sizeof long_option_aliases[0];

// Holds the leading '-', up to three characters per switch (the letter, ':' and a second ':' for
// an optional value) and the terminator, so the bound leaves room.
char short_options[2 * 3 * ZV_NUM_SWITCHES + 2];
// One entry per switch, one per alias, and the all-zero terminator that getopt_long needs.
struct option long_options[ZV_NUM_SWITCHES + kNumAliases + 1];
// Set once init_switches has filled both tables; later calls return at once.
bool switches_built = false;

// The configuration file, loaded by the first reader and released after the walk.
CONF *zvconfig = nullptr;

// Types that carry a value and so get a ':' after their letter in short_options.
bool takes_value(config_type_t t) {
  return t == string || t == single_char || t == positive_int || t == floating;
}

// flag, flag_off and ignore rows take no argument. The rest require one when val_required is 1 and
// take an optional one otherwise; zv_usage uses the same answer to draw the argument.
int getopt_kind(const zv_command_switch &r) {
  if (r.type == flag || r.type == flag_off || r.type == ignore) return no_argument;
  return r.val_required == 1 ? required_argument : optional_argument;
}

// Copies at most vsize - 1 bytes and always terminates, so an overlong value would be cut.
// parse_args and the settings walk refuse overlong values first, so no cut happens on those paths.
// vsize must be at least 1.
void copy_string(const zv_command_switch &r, const char *value) {
  size_t cap = static_cast<size_t>(r.vsize);
  size_t n = strnlen(value, cap - 1);
  memcpy(r.valuep, value, n);
  r.valuep[n] = '\0';
}

// Views valuep as the int global behind flag and positive_int rows.
int &int_var(const zv_command_switch &r) { return *reinterpret_cast<int *>(r.valuep); }

// True when `text` holds a number followed by more than blanks ("1O", "1e3", "0x10"):
// read by its digits, it would be another number than the one written.
bool goes_on_after_number(const char *text) {
  // Text with no leading digits gives false and is left to the key's reader. "12 " with trailing
  // blanks gives false, while "1O" gives true because end stops at 'O'.
  char *end = nullptr;
  (void)strtol(text, &end, 10);
  return end != text && end[strspn(end, " \t")] != '\0';
}


// The labels are padded to one width so dump_config's header lines line up.
const char *src_label(config_src_t src) {
  switch (src) {
    case CFG_DEFAULT: return "CFG_DEFAULT ";
    case CFG_CLARGS: return "CFG_CLARGS  ";
    case CFG_DFLTSECT: return "CFG_DFLTSECT";
    case CFG_CFILE: return "CFG_CFILE   ";
  }
  return "unknown";
}

int check_config_file(CONF *conf, const char *file, const std::string &text);

// Does nothing when a CONF is already held, so read_config_default_section and read_ng_config
// share one load. If zv_load_settings gives no reason, the error is a syntax error reported by its
// line; otherwise the reason is printed. Only after the whole file passes check_config_file is the
// CONF kept in zvconfig. On any failure it is freed and zvconfig stays null.
int load_zvconfig(const char *file) {
  if (zvconfig) return 0;
  CONF *conf = NCONF_new(nullptr);
  long eline = 0;
  std::string text;
  std::string why;
  if (zv_load_settings(conf, file, &eline, &text, &why) <= 0) {
    NCONF_free(conf);
    // Empties OpenSSL's error queue so a failed load leaves nothing queued behind it.
    ERR_clear_error();
    if (why.empty())
      fprintf(stderr, "ERROR: Error on line %ld of the Zolvar configuration file (%s)\n",
              eline, file);
    else
      fprintf(stderr, "ERROR: The Zolvar configuration file (%s) %s\n", file, why.c_str());
    return -1;
  }
  // Judged whole before any of it is applied.
  if (check_config_file(conf, file, text) != 0) {
    NCONF_free(conf);
    return -1;
  }
  zvconfig = conf;
  return 0;
}

// A key's value in a section (the [default] section standing in), or none.
const char *conf_value(CONF *conf, const char *section, const char *name) {
  if (!conf) return nullptr;
  const char *v = NCONF_get_string(conf, section, name);
  if (!v) ERR_clear_error();  // a missing key is not an error worth keeping
  return v;
}

// The leading decimal digits of a key's value; 0 when missing or not a number.
int conf_number(CONF *conf, const char *section, const char *name) {
  const char *v = conf_value(conf, section, name);
  long n = 0;
  // Accumulates in a long and stops at INT_MAX: "99999999999" gives 2147483647, "-5" gives 0 and
  // "12abc" gives 12.
  for (; v && isdigit(static_cast<unsigned char>(*v)); ++v) {
    n = n * 10 + (*v - '0');
    if (n > 0x7fffffff) return 0x7fffffff;
  }
  return static_cast<int>(n);
}

// Splits on commas, spaces and tabs, keeping order and duplicates and dropping empty pieces: "a,
// b,,c" yields a, b and c. check_process_names relies on duplicates being kept.
std::vector<std::string> split_names(const char *list) {
  std::vector<std::string> names;
  std::string cur;
  for (const char *p = list; *p; ++p) {
    if (*p == ',' || *p == ' ' || *p == '\t') {
      if (!cur.empty()) names.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(*p);
    }
  }
  if (!cur.empty()) names.push_back(cur);
  return names;
}

// ---- the keys of the configuration file --------------------------------------------
//
// Every long option name (the rows of zv_switches) may stand in any section; these are
// the other keys, each with the kinds of section that read it ([default] stands in for
// every kind). The failover keys are read by failoverd's own reader, the ZVP_PROCESS keys
// by the local-certificate loader; the server and ZVP processes of an installation read
// the same file, and every key they read there is one of these or a long option name.
constexpr unsigned kind_bit(int kind) { return 1u << kind; }
// Bits 0 to ZV_NUM_SECTION_TYPES - 1 stand one for each kind. kDefaultSection is the next bit,
// matching the index of "default" in kConfigKinds.
constexpr unsigned kAnyProcess = (1u << ZV_NUM_SECTION_TYPES) - 1;
constexpr unsigned kDefaultSection = 1u << ZV_NUM_SECTION_TYPES;

// Each row gives a key, the section kinds it may stand in, the reader that checks its value and a
// size. A size above 0 makes zv_walk_settings refuse a value of that length or more; 0 means no
// length check.
const zv_setting kConfigKeys[] = {
    {ZV_KEY_PROCESS_NAMES, kDefaultSection, zv_reader::list, 0},
    {ZV_KEY_PROCESS_TYPE, kAnyProcess, zv_reader::word, 64},
    {ZV_KEY_TRANSPORT_LISTEN_PORT, kAnyProcess, zv_reader::address,
     static_cast<int>(sizeof(st_socaddr_t))},
    {ZV_KEY_ZVVERSION, kind_bit(ZVP_SECTION), zv_reader::number, 0},
    {ZV_KEY_KEY, kind_bit(ZVP_SECTION), zv_reader::path, ZV_PATH_SIZE},
    {ZV_KEY_CERT, kind_bit(ZVP_SECTION), zv_reader::path, ZV_PATH_SIZE},
    {ZV_KEY_PACING_DELAY, kind_bit(ZVP_SECTION), zv_reader::number, 0},
    {ZV_KEY_FAILOVER_MODE, kind_bit(FAILOVER_SECTION), zv_reader::text,
     static_cast<int>(sizeof failoverd)},
    {ZV_KEY_MIN_FAILOVER_THRESHOLD, kind_bit(FAILOVER_SECTION), zv_reader::number, 0},
    {ZV_KEY_MAX_FAILOVER_LIMIT, kind_bit(FAILOVER_SECTION), zv_reader::number, 0},
    {ZV_KEY_FAILOVER_RECONNECT_DELAY, kind_bit(FAILOVER_SECTION), zv_reader::number, 0},
};

constexpr const char *kConfigKinds[] = {"CLIENT_PROCESS",     "RECEIPT_PROCESS",
                                        "STD_SERVER_PROCESS", "HPR_SERVER_PROCESS",
                                        "FAILOVER_PROCESS",   "ZVP_PROCESS",
                                        "default"};
// Keeps kConfigKinds aligned with the kind bits: entry k names bit k, and the last entry names
// kDefaultSection, so kind_words can name any bit.
static_assert(sizeof kConfigKinds / sizeof kConfigKinds[0] == ZV_NUM_SECTION_TYPES + 1);

// String rows get the text reader with their buffer size as the limit, positive_int rows get the
// number reader, and every other type gets the flag reader with no limit. find_setting returns the
// first match, so a kConfigKeys row takes precedence over a switch of the same name.
std::vector<zv_setting> config_keys() {
  std::vector<zv_setting> keys(std::begin(kConfigKeys), std::end(kConfigKeys));
  for (int i = 0; i < ZV_NUM_SWITCHES; ++i) {
    const zv_command_switch &r = zv_switches[i];
    zv_reader reader = r.type == string ? zv_reader::text
                       : r.type == positive_int ? zv_reader::number
                                                : zv_reader::flag;
    keys.push_back({r.long_name, kAnyProcess, reader, r.type == string ? r.vsize : 0});
  }
  return keys;
}

std::vector<std::string> split_names(const char *list);

// The kind a listed section's process_type names, or -1 when it names none.
int section_kind(CONF *conf, const char *section) {
  // NCONF_get_string falls back to [default], so a section without process_type gets [default]'s
  // value. The error queued for a missing key is cleared.
  const char *type = NCONF_get_string(conf, section, ZV_KEY_PROCESS_TYPE);
  ERR_clear_error();
  for (int k = 0; type != nullptr && k < ZV_NUM_SECTION_TYPES; ++k)
    if (strcmp(type, section_types[k]) == 0) return k;
  return -1;
}

// Re-reads and splits process_names from [default] on every call; without that key nothing is
// listed.
bool listed(CONF *conf, const char *section) {
  const char *list = NCONF_get_string(conf, "default", ZV_KEY_PROCESS_NAMES);
  ERR_clear_error();
  for (const std::string &n : split_names(list != nullptr ? list : ""))
    if (n == section) return true;
  return false;
}

// Passed through zv_walk_settings' void pointer to config_section_view.
struct config_walk {
  CONF *conf;
  const char *file;
};

// [default] may hold keys of processes outside this repository, and every listed section
// is read by the process it names: an unknown key there is said, not refused. The running
// process's own section, when it is listed, is refused any key it does not read. A
// section that is not listed is read by none of this system's processes.
zv_section_view config_section_view(const char *section, void *arg) {
  const config_walk &w = *static_cast<const config_walk *>(arg);
  CONF *conf = w.conf;
  if (strcmp(section, "default") == 0)
    return {kAnyProcess | kDefaultSection, zv_unknown_key::warn};
  // An unlisted section gets pass: its keys are not judged at all. The warning is given only for a
  // section that bears this program's name.
  if (!listed(conf, section)) {
    // Without process_names nothing is listed, and the start stops for that.
    if (program[0] != '\0' && strcmp(section, program) == 0 &&
        conf_value(conf, "default", ZV_KEY_PROCESS_NAMES) != nullptr)
      zv_log(-1, "WARNING: Section [%s] of the Zolvar configuration file (%s) is named like "
                 "this process but is not listed in %s - it is not read\n",
             section, w.file, ZV_KEY_PROCESS_NAMES);
    return {kAnyProcess, zv_unknown_key::pass};
  }
  // The program's own section is matched by program, which parse_args takes from the last part of
  // argv[0].
  bool own = program[0] != '\0' && strcmp(section, program) == 0;
  zv_unknown_key unknown = own ? zv_unknown_key::refuse : zv_unknown_key::warn;
  int kind = section_kind(conf, section);
  // A kind that is missing or unknown is said by the walk over process_names; any key of
  // any kind may stand meanwhile.
  return {kind >= 0 ? kind_bit(kind) : kAnyProcess, unknown};
}

// The socket option a section's transport_listen_port sets, by its kind; none for the
// others.
const char *listen_option(int kind) {
  switch (kind) {
    case RECEIPT_SECTION: return "receipt_socket";
    case STD_SERVER_SECTION: return "server_socket";
    case HPR_SERVER_SECTION: return "hpri_server_socket";
    default: return nullptr;
  }
}

// Whether `section` itself (not [default] standing in) holds `key`.
bool holds_key(CONF *conf, const char *section, const char *key) {
  // NCONF_get_section gives only the section's own values, unlike NCONF_get_string, which falls
  // back to [default]. note_origin relies on this to tell which section a value came from.
  STACK_OF(CONF_VALUE) *values = NCONF_get_section(conf, section);
  ERR_clear_error();
  for (int i = 0; values != nullptr && i < sk_CONF_VALUE_num(values); ++i)
    if (strcmp(sk_CONF_VALUE_value(values, i)->name, key) == 0) return true;
  return false;
}

// What the table cannot see: a section listed twice in process_names, and a section that
// names its socket twice, by transport_listen_port and by the socket option of its kind
// (one of the two would win without a word, by the order of the walk). 0, or -1 after an
// ERROR line for each.
int check_process_names(CONF *conf, const char *file) {
  const char *list = NCONF_get_string(conf, "default", ZV_KEY_PROCESS_NAMES);
  ERR_clear_error();
  std::vector<std::string> names = split_names(list != nullptr ? list : "");
  int rc = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    // Finds the position of the first occurrence. A later duplicate is reported with both 1-based
    // positions ("a, b, a" gives names 1 and 3) and is left out of the socket check.
    size_t first = std::find(names.begin(), names.end(), names[i]) - names.begin();
    if (first != i) {
      zv_log(-1, "ERROR: Section [%s] is listed twice in %s of the Zolvar configuration file "
                 "(%s), as names %zu and %zu\n",
             names[i].c_str(), ZV_KEY_PROCESS_NAMES, file, first + 1, i + 1);
      rc = -1;
      continue;
    }
    // Only the receipt, std server and hipri server kinds have a socket option. For other kinds
    // listen_option returns null and nothing is checked.
    const char *option = listen_option(section_kind(conf, names[i].c_str()));
    if (option != nullptr && holds_key(conf, names[i].c_str(), ZV_KEY_TRANSPORT_LISTEN_PORT) &&
        holds_key(conf, names[i].c_str(), option)) {
      zv_log(-1, "ERROR: Section [%s] of the Zolvar configuration file (%s) gives both %s and "
                 "%s, which name the same socket - give one of them\n",
             names[i].c_str(), file, ZV_KEY_TRANSPORT_LISTEN_PORT, option);
      rc = -1;
    }
  }
  return rc;
}

// Both checks always run so every error is logged; either one failing makes the result -1.
int check_config_file(CONF *conf, const char *file, const std::string &text) {
  std::vector<zv_setting> keys = config_keys();
  zv_settings_file f{"Zolvar configuration file", file, text, keys.data(), keys.size(),
                     kConfigKinds, sizeof kConfigKinds / sizeof kConfigKinds[0]};
  config_walk w{conf, file};
  int rc = zv_walk_settings(conf, f, config_section_view, &w);
  return check_process_names(conf, file) != 0 ? -1 : rc;
}

// ---- local identities --------------------------------------------------------------
//
// The ZVP_PROCESS sections are loaded by the local-certificate table of partners/,
// reached through zv_services. Until a program registers it, a minimal table here
// keeps the same interface: it records the names and settings of each section without
// reading the PEM files, so start-up and its file checks still see the key and
// certificate names.

zv_local_cert_t standin_tab[ZV_MAX_ZVP];

// Empties every slot; an empty zvp_reference marks a slot as unloaded for standin_get_lcert_entry.
int standin_init_lcert_table() {
  memset(static_cast<void *>(standin_tab), 0, sizeof standin_tab);
  return 0;
}

int standin_load_lcert_table(CONF *conf, const char *section, const char *default_socaddr,
                             int slot) {
  if (!section || !default_socaddr || slot < 0 || slot >= ZV_MAX_ZVP) return -1;
  zv_local_cert_t &e = standin_tab[slot];
  memset(static_cast<void *>(&e), 0, sizeof e);
  snprintf(e.zvp_reference, sizeof e.zvp_reference, "%s", section);
  e.zvp_version = conf_number(conf, section, ZV_KEY_ZVVERSION);
  if (e.zvp_version != 2 && e.zvp_version != 3) {
    zv_log(-1, "WARNING: Using %d as the default ZV version for zvp process [%s]\n", 2,
           section);
    e.zvp_version = 2;
  }
  const char *key = conf_value(conf, section, ZV_KEY_KEY);
  if (!key || !*key) {
    memset(static_cast<void *>(&e), 0, sizeof e);
    zv_log(-1, "ERROR: Cannot find REQUIRED field (%s) for zvp process [%s]\n", ZV_KEY_KEY,
           section);
    return -1;
  }
  snprintf(keyFileName, sizeof keyFileName, "%s", key);
  const char *cert = conf_value(conf, section, ZV_KEY_CERT);
  if (!cert || !*cert) {
    memset(static_cast<void *>(&e), 0, sizeof e);
    zv_log(-1, "ERROR: Cannot find REQUIRED field (%s) for zvp process [%s]\n", ZV_KEY_CERT,
           section);
    return -1;
  }
  snprintf(certificateFileName, sizeof certificateFileName, "%s", cert);
  const char *addr = conf_value(conf, section, ZV_KEY_TRANSPORT_LISTEN_PORT);
  if (!addr || !*addr) {
    zv_log(1, "Using default transport socket [%s] for zvp process [%s]\n", default_socaddr,
           section);
    addr = default_socaddr;
  }
  snprintf(e.transport_listen_socaddr, sizeof e.transport_listen_socaddr, "%s", addr);
  e.pacing_delay = conf_number(conf, section, ZV_KEY_PACING_DELAY);
  return 0;
}

// Fails for a slot out of range or an empty one. Each non-null out pointer receives its field, and
// socaddr receives the whole transport_listen_socaddr field.
int standin_get_lcert_entry(int slot, int *version, X509 **cert, EVP_PKEY **key,
                            char socaddr[64], int *pacing_delay) {
  if (slot < 0 || slot >= ZV_MAX_ZVP || standin_tab[slot].zvp_reference[0] == '\0') return -1;
  const zv_local_cert_t &e = standin_tab[slot];
  if (version) *version = e.zvp_version;
  if (cert) *cert = e.pLocalCert;
  if (key) *key = e.pLocalPrivateKey;
  if (socaddr) memcpy(socaddr, e.transport_listen_socaddr, sizeof e.transport_listen_socaddr);
  if (pacing_delay) *pacing_delay = e.pacing_delay;
  return 0;
}

struct lcert_ops {
  int (*init)();
  int (*load)(CONF *, const char *, const char *, int);
  int (*get)(int, int *, X509 **, EVP_PKEY **, char *, int *);
};

lcert_ops lcert() {
  if (zv_services.init_lcert_table && zv_services.load_lcert_table &&
      zv_services.get_lcert_entry)
    return {zv_services.init_lcert_table, zv_services.load_lcert_table,
            zv_services.get_lcert_entry};
  return {standin_init_lcert_table, standin_load_lcert_table, standin_get_lcert_entry};
}

}  // namespace

// ---- getopt tables and usage -------------------------------------------------------

void init_switches() {
  if (switches_built) return;
  size_t k = 0;
  // The leading '-' makes getopt_long return each non-option argument in place as option 1. Only
  // alphanumeric letters get a short option. Every row still gets a long option whose val is its
  // letter, so both spellings reach the same row.
  short_options[k++] = '-';
  int j = 0;
  for (int i = 0; i < ZV_NUM_SWITCHES; ++i) {
    const zv_command_switch &r = zv_switches[i];
    if (isalnum(static_cast<unsigned char>(r.c))) {
      short_options[k++] = r.c;
      if (takes_value(r.type)) {
        short_options[k++] = ':';
        // '::' marks an optional value. Rows built by int_row and str_row require their value, so
        // only a val_required other than 1 adds it.
        if (r.val_required != 1) short_options[k++] = ':';
      }
    }
    // A row without a long name gets an empty name so the entry never holds a null name before the
    // terminator.
    long_options[j].name = r.long_name ? r.long_name : "";
    long_options[j].has_arg = getopt_kind(r);
    long_options[j].flag = nullptr;
    long_options[j].val = r.c;
    ++j;
  }
  short_options[k] = '\0';
  for (const long_alias &a : long_option_aliases) {
    long_options[j].name = a.name;
    long_options[j].has_arg = a.has_arg;
    long_options[j].flag = nullptr;
    long_options[j].val = a.letter;
    ++j;
  }
  // The all-zero entry ends the list for getopt_long.
  long_options[j] = {nullptr, 0, nullptr, 0};
  switches_built = true;
}

const char *zv_short_options() {
  init_switches();
  return short_options;
}

const struct option *zv_long_options() {
  init_switches();
  return long_options;
}

// Each row prints its spellings in one column: the letter with " ARG", then the long name with
// "=ARG" ("[=ARG]" when optional), then aliases of the same letter and later rows marked as
// spellings of it.
void zv_usage(FILE *stream) {
  init_switches();
  fprintf(stream, "Usage: %s [options] [target] ...\n", program);
  fprintf(stream, "Options:\n");
  for (int i = 0; i < ZV_NUM_SWITCHES; ++i) {
    const zv_command_switch &r = zv_switches[i];
    // Rows whose description starts with '-' are not printed on their own. They appear under the
    // row whose letter is their description's second character.
    if (r.description && r.description[0] == '-') continue;
    const char *arg = r.argdesc ? r.argdesc : "";
    std::string long_arg, short_arg;
    switch (getopt_kind(r)) {
      case required_argument:
        long_arg = std::string("=") + arg;
        short_arg = std::string(" ") + arg;
        break;
      case optional_argument:
        long_arg = std::string("[=") + arg + "]";
        short_arg = std::string(" [") + arg + "]";
        break;
      default:
        break;
    }
    std::string col;
    bool letter = isalnum(static_cast<unsigned char>(r.c)) != 0;
    if (letter) col += std::string("  -") + r.c + short_arg;
    if (r.long_name) col += std::string(letter ? ", " : "  ") + "--" + r.long_name + long_arg;
    for (const long_alias &a : long_option_aliases)
      if (a.letter == r.c) col += std::string(", --") + a.name + long_arg;
    // Rows whose description is "-" and a letter are further spellings of that letter.
    for (int m = i + 1; m < ZV_NUM_SWITCHES; ++m) {
      const zv_command_switch &o = zv_switches[m];
      if (o.description && o.description[0] == '-' && o.description[1] == r.c) {
        col += std::string(", -") + o.c + short_arg;
        if (o.long_name) col += std::string(", --") + o.long_name + long_arg;
      }
    }
    // A column over 13 characters gets a line of its own, and the description then starts the next
    // line padded to column 15. "  -C ENTRIES, --cachesize=ENTRIES" is such a column.
    if (col.size() > 13) {
      fprintf(stream, "%s\n", col.c_str());
      col.clear();
    }
    fprintf(stream, "%-15s%s.\n", col.c_str(), r.description ? r.description : "");
  }
}

// ---- command line ------------------------------------------------------------------

void handle_non_switch_argument(const char *, int) {}

// Writes each row's default into its global and resets its source to CFG_DEFAULT, so no earlier
// value survives a new parse. Always returns 0; a row of unknown type is reported and left as it
// is.
int load_config_defaults() {
  for (int i = 0; i < ZV_NUM_SWITCHES; ++i) {
    zv_command_switch &r = zv_switches[i];
    switch (r.type) {
      case flag:
      case flag_off:
        int_var(r) = r.default_value.flag;
        break;
      case string:
        copy_string(r, r.default_value.pstr ? r.default_value.pstr : "");
        break;
      case single_char:
        *r.valuep = r.default_value.schar;
        break;
      case positive_int:
        int_var(r) = r.default_value.posint;
        break;
      case ignore:
        break;
      default:
        fprintf(stderr, kUnknownType, r.type);
        break;
    }
    r.csrc = CFG_DEFAULT;
  }
  return 0;
}

void parse_args(int argc, char **argv) {
  // program takes what follows argv[0]'s last '/', so "/usr/bin/zvd" gives "zvd". This is the name
  // that config_section_view and walk_process_names_list match against section names.
  const char *argv0 = argc > 0 && argv && argv[0] ? argv[0] : "";
  const char *base = strrchr(argv0, '/');
  snprintf(program, sizeof program, "%s", base ? base + 1 : argv0);

  load_config_defaults();
  dump_config(0x800, CFG_DEFAULT);
  init_switches();
  // With opterr set, getopt_long prints its own message for an unknown option before returning
  // '?'.
  opterr = 1;
  optind = 0;  // full reinitialisation, starting at the first argument

  bool error = false;
  int n = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    // Non-option arguments arrive as 1 because short_options starts with '-'; n numbers them from
    // 0.
    if (opt == 1) {
      handle_non_switch_argument(optarg, n++);
      continue;
    }
    if (opt == '?') {
      error = true;
      continue;
    }
    zv_command_switch *r = nullptr;
    // Finds the row by its letter. Aliases return the same letter, so --port lands on the stdport
    // row. Each letter appears once in the table.
    for (int i = 0; i < ZV_NUM_SWITCHES; ++i)
      if (zv_switches[i].c == opt) r = &zv_switches[i];
    if (!r) continue;
    const char *arg = optarg;
    switch (r->type) {
      case flag:
        r->csrc = CFG_CLARGS;
        int_var(*r) = 1;
        break;
      case flag_off:
        r->csrc = CFG_CLARGS;
        int_var(*r) = 0;
        break;
      case string:
        // Never cut: a cut address or path would be another one.
        if (arg && strlen(arg) >= static_cast<size_t>(r->vsize)) {
          fprintf(stderr, "the `-%c' option's value is longer than %d characters\n", r->c,
                  r->vsize - 1);
          error = true;
        } else if (arg) {
          r->csrc = CFG_CLARGS;
          copy_string(*r, arg);
        }
        break;
      case single_char:
        if (arg) {
          // Only a letter is accepted; the first character is kept and the rest of the argument is
          // ignored.
          if (isalpha(static_cast<unsigned char>(arg[0]))) {
            r->csrc = CFG_CLARGS;
            *r->valuep = arg[0];
          } else {
            fprintf(stderr, "the `-%c' option requires a single character argument\n", r->c);
            error = true;
          }
        }
        break;
      case positive_int:
        // An optional-argument long option such as --debuglevel gets no optarg from "--debuglevel
        // 3". The next argument is taken instead when it starts with a digit, and optind is moved
        // past it.
        if (!arg && optind < argc && argv[optind] &&
            isdigit(static_cast<unsigned char>(argv[optind][0])))
          arg = argv[optind++];
        if (arg) {
          int v = 0;
          // zv_whole_int reads the whole text, so "5x" is refused, and "0" is refused too because
          // a command-line number must be at least 1.
          if (!zv_whole_int(arg, &v) || v < 1) {
            fprintf(stderr, "the `-%c' option requires a positive integer argument\n", r->c);
            error = true;
          } else {
            r->csrc = CFG_CLARGS;
            int_var(*r) = v;
          }
        }
        break;
      default:
        break;
    }
  }

  // Version is handled before usage and errors: it prints and exits 0 before either is shown.
  if (print_version_flag) {
    print_version();
    exit(0);
  }
  // Errors print the usage to stderr and exit 2; --usage alone prints it to stdout and exits 0.
  if (error || usage_flag) {
    FILE *out = error ? stderr : stdout;
    zv_usage(out);
    fflush(out);
    exit(error ? 2 : 0);
  }
}

// ---- configuration file ------------------------------------------------------------

zv_command_switch *find_cs_entry(const char *name) {
  // A one-character name matches a row's letter, and any name matches a row's long name. The first
  // matching row is returned, or null when none matches.
  if (!name) return nullptr;
  for (int i = 0; i < ZV_NUM_SWITCHES; ++i) {
    zv_command_switch &r = zv_switches[i];
    if ((name[0] != '\0' && name[1] == '\0' && name[0] == r.c) ||
        (r.long_name && strcmp(r.long_name, name) == 0))
      return &r;
  }
  return nullptr;
}

namespace {

// Where the value of each option that a section of the configuration file set was
// written ("key K in section [S]"); empty for any other, a default built for a section
// included.
std::string switch_origin[ZV_NUM_SWITCHES];

// Records that `option` holds the value of `key` in `section`, or in [default] standing
// in for a section that lacks the key.
void note_origin(const char *option, const char *section, const char *key) {
  // Only rows whose latest value came from a section (CFG_CFILE) are noted. Values applied from
  // [default] by read_config_default_section keep CFG_DFLTSECT, and zv_option_origin describes
  // those directly.
  const zv_command_switch *r = find_cs_entry(option);
  if (r == nullptr || r->csrc != CFG_CFILE) return;
  bool own = holds_key(zvconfig, section, key);
  switch_origin[r - zv_switches] =
      "key " + std::string(key) + " in section [" + (own ? section : "default") + "]";
}

}  // namespace

// Describes where an option's current value came from. A row set from a section gives its recorded
// key and section. It falls back to "a section of" the file when nothing was noted, as for a built
// default address, and an unknown option name gets that phrase too. stdport given on the command
// line gives "the command line (-p, --stdport)".
std::string zv_option_origin(const char *option) {
  const zv_command_switch *r = find_cs_entry(option);
  const std::string file = "the configuration file (" + std::string(configFileName) + ")";
  if (r == nullptr || r->csrc == CFG_CFILE) {
    const std::string &at = r != nullptr ? switch_origin[r - zv_switches] : std::string();
    return at.empty() ? "a section of " + file : at + " of " + file;
  }
  switch (r->csrc) {
    case CFG_CLARGS:
      return "the command line (-" + std::string(1, r->c) + ", --" + option + ")";
    case CFG_DFLTSECT:
      return "key " + std::string(option) + " in section [default] of " + file;
    default:
      return "the built-in default of " + std::string(option);
  }
}

// Applies one name/value pair to every row it names. Rows set on the command line are skipped, so
// the command line always wins over the file. The int argument is not read.
int load_config_pairs(const char *name, const char *value, int, config_src_t src) {
  if (!name || !value) return 0;
  bool one_char = name[0] != '\0' && name[1] == '\0';
  for (int i = 0; i < ZV_NUM_SWITCHES; ++i) {
    zv_command_switch &r = zv_switches[i];
    bool match = (one_char && name[0] == r.c) || (r.long_name && strcmp(r.long_name, name) == 0);
    if (!match || r.csrc == CFG_CLARGS) continue;
    switch (r.type) {
      case flag:
        int_var(r) = 1;
        break;
      case flag_off:
        int_var(r) = 0;
        break;
      case string:
        copy_string(r, value);
        break;
      case single_char:
        *r.valuep = value[0];
        break;
      case positive_int: {
        // A value below 1 would make a delay loop spin (dirpolldelay = -3) or turn on
        // every debug bit; a row whose own default is 0 still takes 0 (debug = 0).
        int v = 0;
        int dflt = r.default_value.posint;
        // With dirpolldelay = abc the value falls back to its default of 5. hipriport = 0 also
        // falls back to 6998, since 0 is not that row's default.
        if (!zv_whole_int(value, &v) || (v < 1 && v != dflt)) {
          zv_log(-1,
                 "WARNING: Using %d as default for %s, found [%s] (not a number from 1 to "
                 "%d)\n",
                 dflt, r.long_name, value, INT_MAX);
          v = dflt;
        }
        int_var(r) = v;
        break;
      }
      case ignore:
        break;
      default:
        zv_log(-1, kUnknownType, r.type);
        break;
    }
    // The origin is cleared here; callers that know the section call note_origin right after.
    r.csrc = src;
    switch_origin[i].clear();
  }
  return 0;
}

// NCONF_get_string falls back to [default] for keys the section lacks, so applying a section also
// re-applies [default]'s options under the section's source, and note_origin then records
// [default] as their origin. Empty values are skipped. type is passed through to
// load_config_pairs, which ignores it.
int process_std_section(const char *section, int type, config_src_t src) {
  for (int i = 0; i < ZV_NUM_SWITCHES; ++i) {
    const zv_command_switch &r = zv_switches[i];
    if (!r.long_name) continue;
    const char *v = conf_value(zvconfig, section, r.long_name);
    if (!v || !*v) continue;
    load_config_pairs(r.long_name, v, type, src);
    note_origin(r.long_name, section, r.long_name);
  }
  return 0;
}

// Loads the file unless it is already loaded, and refuses to go on without process_names in
// [default]. It then applies [default]'s options marked CFG_DFLTSECT. The CONF stays loaded for
// read_ng_config.
int read_config_default_section(const char *file) {
  if (!file) file = "";
  if (load_zvconfig(file) != 0) return -1;
  if (!conf_value(zvconfig, "default", ZV_KEY_PROCESS_NAMES)) {
    fprintf(stderr,
            "ERROR: Cannot find REQUIRED field (%s) in the Zolvar configuration file (%s).\n"
            "  Cannot continue.\n",
            ZV_KEY_PROCESS_NAMES, file);
    return -1;
  }
  process_std_section("default", -1, CFG_DFLTSECT);
  return 0;
}

// Reuses the CONF left by an earlier read_config_default_section, walks process_names, then frees
// the CONF whatever the walk returned, so the next reader loads the file again. The dumps print
// anything only when debug_level has bit 0x800 set.
int read_ng_config(const char *file, const char *prog) {
  if (!file) file = "";
  if (load_zvconfig(file) != 0) return -1;
  dump_config(0x800, CFG_CLARGS);
  dump_config(0x800, CFG_DFLTSECT);
  int rc = walk_process_names_list(file, prog ? prog : "");
  zv_config_release();
  dump_config(0x800, CFG_CFILE);
  dump_config(0x800, CFG_DEFAULT);
  return rc;
}

// Resetting to null lets load_zvconfig load the file afresh on its next call.
void zv_config_release() {
  NCONF_free(zvconfig);
  zvconfig = nullptr;
}

namespace {

// The identity globals of the running ZVP process from its slot: 0, or -1 when the slot is
// empty.
int take_zvp_entry(int slot) {
  // The certificate and key pointers go into the globals exactly as get returned them, and socaddr
  // is cut to 63 characters.
  int version = 0;
  X509 *cert = nullptr;
  EVP_PKEY *key = nullptr;
  char socaddr[64] = {0};
  int pacing = 0;
  if (lcert().get(slot, &version, &cert, &key, socaddr, &pacing) != 0) return -1;
  zvp_version = version;
  localCertificate = cert;
  localPrivateKey = key;
  snprintf(zv_zvpproc_socaddr, sizeof zv_zvpproc_socaddr, "%.63s", socaddr);
  return 0;
}

}  // namespace

// The slot must already have been loaded by walk_process_names_list. An empty slot returns -1
// before any option is applied.
int process_zvp_section(const char *section, int slot, int type, config_src_t src) {
  if (take_zvp_entry(slot) != 0) return -1;
  process_std_section(section, type, src);
  return 0;
}

int process_transport_listen(const char *section, const char *, int type, config_src_t src) {
  const char *option;
  int port;
  const char *note;
  switch (type) {
    case RECEIPT_SECTION:
      option = "receipt_socket";
      port = 8000;
      note = "Using default transport socket [%s] for receipt process\n";
      break;
    case STD_SERVER_SECTION:
      option = "server_socket";
      port = 8001;
      note = "Using default transport socket [%s] for std server process\n";
      break;
    case HPR_SERVER_SECTION:
      option = "hpri_server_socket";
      port = 8002;
      note = "Using default transport socket [%s] for hpri server process\n";
      break;
    default:
      return 0;
  }
  zv_command_switch *r = find_cs_entry(option);
  const char *v = conf_value(zvconfig, section, ZV_KEY_TRANSPORT_LISTEN_PORT);
  char built[64];
  if (!v || !*v) {
    if (r->csrc != CFG_DEFAULT) return 0;
    snprintf(built, sizeof built, "127.0.0.1:%d", port + zv_cluster_num);
    zv_log(1, note, built);
    v = built;
  }
  load_config_pairs(option, v, type, src);
  // A built default has no key to point at, so its origin stays empty and zv_option_origin says "a
  // section of" the file.
  if (v != built) note_origin(option, section, ZV_KEY_TRANSPORT_LISTEN_PORT);
  return 0;
}

int walk_process_names_list(const char *file, const char *prog) {
  lcert_ops ops = lcert();
  // Empties the identity table before any slot is loaded.
  ops.init();
  const char *list = conf_value(zvconfig, "default", ZV_KEY_PROCESS_NAMES);
  if (!list) {
    zv_log(-1, "ERROR: Cannot find REQUIRED field (%s) in the Zolvar configuration file (%s)\n",
           ZV_KEY_PROCESS_NAMES, file);
    return -1;
  }
  std::vector<std::string> names = split_names(list);
  if (names.empty()) {
    zv_log(-1,
           "ERROR: Cannot find any process names in the %s field in the Zolvar configuration "
           "file (%s)\n",
           ZV_KEY_PROCESS_NAMES, file);
    return -1;
  }
  // The process's own section is applied before any default address is made: a
  // `clusternum` there shifts every default, whatever the order of process_names.
  bool own_listed = std::find(names.begin(), names.end(), std::string(prog)) != names.end();
  int own_kind = own_listed ? section_kind(zvconfig, prog) : -1;
  if (own_kind >= 0) process_std_section(prog, own_kind, CFG_CFILE);
  int rc = 0;
  int n = 0;
  for (const std::string &name_s : names) {
    const char *name = name_s.c_str();
    const char *ptype = conf_value(zvconfig, name, ZV_KEY_PROCESS_TYPE);
    // conf_value falls back to [default], so a process_type given there serves every listed
    // section that lacks one.
    if (!ptype) {
      zv_log(-1, "ERROR: Cannot find REQUIRED field (%s) for process [%s]\n", ZV_KEY_PROCESS_TYPE,
             name);
      rc = -1;
      continue;
    }
    char value[64];
    // Cut to 63 characters into a fixed buffer, which is used both for the comparison and for the
    // message.
    snprintf(value, sizeof value, "%.63s", ptype);
    int kind = -1;
    for (int k = 0; k < ZV_NUM_SECTION_TYPES; ++k)
      if (strcmp(value, section_types[k]) == 0) kind = k;
    if (kind < 0) {
      zv_log(-1,
             "ERROR: Cannot find a valid value for field (%s) for process [%s]. Found [%s], "
             "valid values are: %s, %s, %s, %s, %s, or %s\n",
             ZV_KEY_PROCESS_TYPE, name, value, section_types[0], section_types[1], section_types[2],
             section_types[3], section_types[4], section_types[5]);
      rc = -1;
      continue;
    }
    if (kind == ZVP_SECTION) {
      // Going past ZV_MAX_ZVP ends the walk at once with -1, while the other errors are logged and
      // the walk goes on.
      if (n >= ZV_MAX_ZVP) {
        zv_log(-1, "ERROR: Too many ZVP processes in the Zolvar configuration file: %s\n", file);
        return -1;
      }
      char socaddr[64];
      snprintf(socaddr, sizeof socaddr, "127.0.0.1:%d", 8003 + n + zv_cluster_num);
      if (ops.load(zvconfig, name, socaddr, n) != 0) {
        zv_log(-1, "ERROR: Cannot load the local identity of zvp process [%s]\n", name);
        rc = -1;
        continue;
      }
      // Only the running program's own ZVP section fills the identity globals.
      if (strcmp(name, prog) == 0 && take_zvp_entry(n) != 0) {
        zv_log(-1, "ERROR: Assignment to globals failed for zvp process [%s]\n", name);
        rc = -1;
        continue;
      }
      ++n;
      continue;
    }
    // Other sections give only their listening socket. Their long options are not applied; only
    // the program's own section's options are, before the loop.
    process_transport_listen(name, prog, kind, CFG_CFILE);
  }
  return rc;
}

// Prints only when debug_level shares a bit with level, and only the rows whose current source is
// src.
int dump_config(int level, config_src_t src) {
  if (!(debug_level & level)) return 0;
  fprintf(stderr, "==== %s configuration values ====\n", src_label(src));
  for (int i = 0; i < ZV_NUM_SWITCHES; ++i) {
    const zv_command_switch &r = zv_switches[i];
    if (r.csrc != src) continue;
    switch (r.type) {
      case flag:
      case flag_off:
        fprintf(stderr, "  FLAG: %s = %d\n", r.long_name, int_var(r));
        break;
      case string:
        fprintf(stderr, "  STRING: %s = %s\n", r.long_name, r.valuep);
        break;
      case single_char:
        fprintf(stderr, "  CHAR: %s = %c\n", r.long_name, *r.valuep);
        break;
      case positive_int:
        fprintf(stderr, "  INTEGER: %s = %d\n", r.long_name, int_var(r));
        break;
      case ignore:
        break;
      default:
        fprintf(stderr, kUnknownType, r.type);
        break;
    }
  }
  fprintf(stderr, "== END %s configuration values ==\n", src_label(src));
  return 0;
}

// ---- the one walk over a settings file ---------------------------------------------

namespace {

// One line of the file as the crypto library's reader sees it: continuation lines joined
// (a line ending in one backslash goes on), numbered by its first physical line.
struct conf_line {
  int number;
  std::string text;
};

bool conf_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<conf_line> conf_lines(const std::string &content) {
  std::vector<conf_line> lines;
  std::string joined;
  int first = 0;
  int number = 0;
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(at, end - at);
    at = end + 1;
    ++number;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (joined.empty()) first = number;
    joined += line;
    size_t n = joined.size();
    if (n >= 1 && joined[n - 1] == '\\' && (n == 1 || joined[n - 2] != '\\')) {
      joined.pop_back();
      continue;
    }
    lines.push_back({first, joined});
    joined.clear();
  }
  if (!joined.empty()) lines.push_back({first, joined});
  return lines;
}

// Strips blanks, tabs, CR and LF from both ends.
std::string trimmed(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && conf_ws(s[b])) ++b;
  while (e > b && conf_ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}


// Linear search that returns the first key of that name, or null for an unknown key.
const zv_setting *find_setting(const zv_settings_file &file, const char *name) {
  for (size_t i = 0; i < file.count; ++i)
    if (strcmp(file.keys[i].name, name) == 0) return &file.keys[i];
  return nullptr;
}

// "a CLIENT_PROCESS", "an endpoint or remote-certificate": the kinds with their article.
std::string kind_words(const zv_settings_file &file, unsigned kinds) {
  // Bit b names kind_names[b], and bits at or beyond kind_count are ignored. kind_bit(ZVP_SECTION)
  // gives "a ZVP_PROCESS".
  std::string words;
  for (size_t b = 0; b < file.kind_count; ++b) {
    if ((kinds & (1u << b)) == 0) continue;
    words += (words.empty() ? "" : " or ") + std::string(file.kind_names[b]);
  }
  bool vowel = !words.empty() && strchr("aeiouAEIOU", words[0]) != nullptr;
  return (vowel ? "an " : "a ") + words;
}

}  // namespace

// strtol skips leading whitespace and takes a sign. Trailing blanks and tabs are allowed and
// anything else is refused: "42 " gives 42 and "-7" gives -7, while "4x", "" and "3000000000" give
// false. On failure *out is left untouched.
bool zv_whole_int(const char *text, int *out) {
  errno = 0;
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  if (end[strspn(end, " \t")] != '\0') return false;
  *out = static_cast<int>(v);
  return true;
}

// Looks at both the oldest and the newest queued error without removing them. Either one counts if
// it carries the malloc-failure reason or is a system error with ENOMEM.
bool zv_crypto_out_of_memory() {
  auto no_memory = [](unsigned long e) {
    return e != 0 && (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE ||
                      (ERR_SYSTEM_ERROR(e) && ERR_GET_REASON(e) == ENOMEM));
  };
  return no_memory(ERR_peek_error()) || no_memory(ERR_peek_last_error());
}

// Names the kind of a file that is not regular, for messages. A path that cannot be stat'ed is
// called "not a regular file".
const char *zv_file_kind(const char *path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return "not a regular file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a regular file";
}

// Returns NCONF_load_bio's result, above 0 on success. On 0 or less, either why holds a reason or,
// when why is empty, eline holds the line of a syntax error, which is how load_zvconfig tells the
// two apart. text receives the bytes read so the walk judges exactly what was loaded.
int zv_load_settings(CONF *conf, const char *path, long *eline, std::string *text,
                     std::string *why) {
  *eline = 0;
  text->clear();
  why->clear();
  if (conf == nullptr) {  // NCONF_new found no memory
    *why = "cannot be read: out of memory";
    return 0;
  }
  // Opened as a regular file without waiting (a FIFO or a device named here would hold
  // the start, or feed it for ever), and read once: the walk and the loaded form then
  // judge the same text.
  int fd = path != nullptr ? zv_open_regular(path) : -1;
  // A result of -2 from zv_open_regular is taken as a path that exists but is not a regular file.
  // Any other negative result leaves errno for the message.
  if (fd == -2) {
    *why = std::string("is ") + zv_file_kind(path) + ", not a regular file";
    return 0;
  }
  if (fd < 0) {
    *why = errno == ENOENT ? "does not exist" : std::string("cannot be read: ") + strerror(errno);
    return 0;
  }
  zv_fd owner(fd);
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::string("cannot be read: ") + strerror(errno);
      return 0;
    }
    if (n == 0) break;
    // Checked before appending, so text never grows past ZV_MAX_SETTINGS_FILE bytes.
    if (text->size() + static_cast<size_t>(n) > ZV_MAX_SETTINGS_FILE) {
      *why = "is longer than " + std::to_string(ZV_MAX_SETTINGS_FILE) +
             " bytes, the most a settings file is read to";
      return 0;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  // The memory BIO reads text's buffer in place, so text must stay unchanged while NCONF_load_bio
  // runs; the BIO is freed on every return.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  if (!bio) {
    *why = "cannot be read: out of memory";
    return 0;
  }
  int rc = NCONF_load_bio(conf, bio.get(), eline);
  // A shortage of memory is no fault of the file's: said as such, not as "line 0".
  if (rc <= 0 && zv_crypto_out_of_memory()) *why = "cannot be read: out of memory";
  return rc;
}

// Judges a loaded settings file in two passes and returns -1 when any error was logged, else 0;
// warnings do not change the result. The first pass reads the text and reports, with line numbers,
// a section header given twice, a key given twice in one section, and any .include. The second
// pass visits the CONF's sections in file order. For each it asks view which kinds are allowed and
// how to treat keys not placed there, then checks each value's reader and length.
int zv_walk_settings(CONF *conf, const zv_settings_file &file,
                     zv_section_view (*view)(const char *section, void *arg), void *arg) {
  const std::string &content = file.text;
  int rc = 0;
  // Sections in the order the file names them (the keys before the first header are the
  // [default] section's), with the line of each header; keys with theirs.
  std::vector<std::string> sections{"default"};
  // Line of each section's first header.
  std::map<std::string, int> headers;
  // Line of the first occurrence of each (section, key) pair.
  std::map<std::pair<std::string, std::string>, int> keys;
  std::string section = "default";
  for (const conf_line &l : conf_lines(content)) {
    std::string t = trimmed(l.text);
    // Blank lines and lines starting with '#' are skipped; a '#' later in a line is not looked at
    // here.
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      // A header without ']' takes the rest of the line as its name. The name is trimmed, so "[ a
      // ]" names section a.
      section = trimmed(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      auto [at, fresh] = headers.emplace(section, l.number);
      if (!fresh) {
        zv_log(-1, "ERROR: Section [%s] is given twice in the %s (%s), on lines %d and %d\n",
               section.c_str(), file.label, file.path, at->second, l.number);
        rc = -1;
      } else if (section != "default") {
        sections.push_back(section);
      }
      continue;
    }
    size_t name_end = 0;
    while (name_end < t.size() && !conf_ws(t[name_end]) && t[name_end] != '=') ++name_end;
    std::string name = t.substr(0, name_end);
    if (name == ".include" || name == ".pragma") {
      if (name == ".pragma") continue;
      zv_log(-1, "ERROR: Line %d of the %s (%s) includes another file - every setting must "
                 "stand in the file itself\n",
             l.number, file.label, file.path);
      rc = -1;
      continue;
    }
    // "section::name = value" sets a key of another section.
    std::string in = section;
    if (size_t sep = name.find("::"); sep != std::string::npos) {
      in = name.substr(0, sep);
      name = name.substr(sep + 2);
      // A section named only through "s::key" joins the walk order at its first use so its keys
      // are judged too.
      if (headers.count(in) == 0 && in != "default" &&
          std::find(sections.begin(), sections.end(), in) == sections.end())
        sections.push_back(in);
    }
    auto [at, fresh] = keys.emplace(std::make_pair(in, name), l.number);
    if (!fresh) {
      zv_log(-1, "ERROR: Key %s is given twice in section [%s] of the %s (%s), on lines %d and "
                 "%d\n",
             name.c_str(), in.c_str(), file.label, file.path, at->second, l.number);
      rc = -1;
    }
  }

  for (const std::string &name : sections) {
    STACK_OF(CONF_VALUE) *values = NCONF_get_section(conf, name.c_str());
    ERR_clear_error();
    // A name for which the CONF holds no section is skipped.
    if (values == nullptr) continue;
    const zv_section_view v = view(name.c_str(), arg);
    for (int i = 0; i < sk_CONF_VALUE_num(values); ++i) {
      const CONF_VALUE *cv = sk_CONF_VALUE_value(values, i);
      if (cv == nullptr || cv->name == nullptr) continue;
      const zv_setting *k = find_setting(file, cv->name);
      // placed means the key is known and allowed in one of the kinds that view gave. pass skips
      // both messages, warn logs without failing, and refuse logs an ERROR and makes the result
      // -1.
      bool placed = k != nullptr && (k->where & v.kinds) != 0;
      if (!placed && v.unknown != zv_unknown_key::pass) {
        bool refuse = v.unknown == zv_unknown_key::refuse;
        const char *level = refuse ? "ERROR" : "WARNING";
        if (k == nullptr)
          zv_log(-1, "%s: Unknown key %s in section [%s] of the %s (%s)%s\n", level, cv->name,
                 name.c_str(), file.label, file.path,
                 refuse ? "" : " - no process of this system reads it");
        else
          zv_log(-1, "%s: Key %s in section [%s] of the %s (%s) is not read in %s section\n",
                 level, cv->name, name.c_str(), file.label, file.path,
                 kind_words(file, v.kinds).c_str());
        if (refuse) rc = -1;
      }
      // A number is read whole: "1O" or "1e3" read by their leading digits would be 1.
      if (k != nullptr && k->reader == zv_reader::number && cv->value != nullptr &&
          goes_on_after_number(cv->value)) {
        zv_log(-1, "ERROR: Value (%s) of %s in section [%s] of the %s (%s) is not a number: "
                   "something follows its digits\n",
               cv->value, cv->name, name.c_str(), file.label, file.path);
        rc = -1;
      }
      // A value is never cut to its field: a cut port or address would be another one.
      if (k != nullptr && k->size > 0 && cv->value != nullptr &&
          strlen(cv->value) >= static_cast<size_t>(k->size)) {
        zv_log(-1, "ERROR: Value (%s) of %s in section [%s] is longer than %d characters in the "
                   "%s (%s).\n",
               cv->value, cv->name, name.c_str(), k->size - 1, file.label, file.path);
        rc = -1;
      }
    }
  }
  return rc;
}
