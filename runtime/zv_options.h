// The option table `zv_switches` and the three passes that fill the process's settings
// from it: built-in defaults and the command line (parse_args), the [default] section
// of the configuration file (read_config_default_section), and the walk over the
// sections listed in `process_names` (read_ng_config), which applies the process's own
// section, learns the transport sockets of the receipt and server processes and loads
// one local identity per ZVP_PROCESS section.
//
// Each value remembers where it came from; a command-line value is never overwritten.
// The configuration file is read with the crypto library's CONF reader, so a key that a
// section lacks is taken from [default]. Before any of it is applied the file is walked
// whole by its table of keys (zv_walk_settings): nothing is taken from a file with a key
// or section given twice, a value longer than its field, a key the running process's own
// section does not read, a section listed twice in process_names, or a section that names
// its socket by transport_listen_port and by its kind's socket option; a key that another
// listed section or [default] does not read, and a section named like the process that is
// not listed, are said. No value, from the file or the command line, is ever cut. The
// process's own section is applied before the walk makes any default address, so that
// its clusternum shifts them whatever the order of process_names.
//
// Start-up only, on the main thread; the option variables are read-only afterwards.
#ifndef ZV_RUNTIME_ZV_OPTIONS_H
#define ZV_RUNTIME_ZV_OPTIONS_H

#include <getopt.h>

#include <cstdio>
#include <string>

#include <openssl/conf.h>

enum config_type_t {
  flag = 0,         // the option or key sets the int variable to 1
  flag_off = 1,     // ... to 0
  string = 2,       // a char array of vsize bytes
  single_char = 3,  // one letter
  positive_int = 4, // an int; at least 1 on the command line, any integer from the file
  floating = 5,     // declared only
  ignore = 6,
};

enum config_src_t {
  CFG_DEFAULT = 0,   // built-in default
  CFG_CLARGS = 1,    // command line
  CFG_DFLTSECT = 2,  // [default] section
  CFG_CFILE = 3,     // a process section
};

// The process kinds of the key `process_type`, by index (not the numbering of the
// running role, zv_process_t).
enum zv_section_type_t {
  CLIENT_SECTION = 0,
  RECEIPT_SECTION = 1,
  STD_SERVER_SECTION = 2,
  HPR_SERVER_SECTION = 3,
  FAILOVER_SECTION = 4,
  ZVP_SECTION = 5,
};
constexpr int ZV_NUM_SECTION_TYPES = 6;
extern const char *const section_types[ZV_NUM_SECTION_TYPES];

struct zv_command_switch {
  char c;  // the one-letter option; 0 ends the table
  config_type_t type;
  union {
    const char *pstr;
    int posint;
    char schar;
    short flag;
    float floating;
  } default_value;
  char *valuep;  // the variable that receives the value
  int vsize;     // capacity of a string variable including its NUL; 4 for the others
  config_src_t csrc;
  const char *long_name;    // long option name and configuration key
  const char *argdesc;      // argument name in the usage page, or none
  const char *description;  // usage text
  int val_required;
  int required;     // no code reads it
  int sections[5];  // client, receipt client, std server, high-priority server, every
                    // process; no code reads them
};

constexpr int ZV_NUM_SWITCHES = 33;
// 33 rows and the end row.
extern zv_command_switch zv_switches[ZV_NUM_SWITCHES + 1];

// The keys of the configuration file beyond the long option names, each once: the walk's
// table (zv_walk_settings) and every reader name them so. The failover keys are read by
// failoverd's own reader.
constexpr char ZV_KEY_PROCESS_NAMES[] = "process_names";
constexpr char ZV_KEY_PROCESS_TYPE[] = "process_type";
constexpr char ZV_KEY_TRANSPORT_LISTEN_PORT[] = "transport_listen_port";
constexpr char ZV_KEY_ZVVERSION[] = "zvversion";
constexpr char ZV_KEY_KEY[] = "key";
constexpr char ZV_KEY_CERT[] = "cert";
constexpr char ZV_KEY_PACING_DELAY[] = "pacing_delay";
constexpr char ZV_KEY_FAILOVER_MODE[] = "failover_mode";
constexpr char ZV_KEY_MIN_FAILOVER_THRESHOLD[] = "min_failover_threshold";
constexpr char ZV_KEY_MAX_FAILOVER_LIMIT[] = "max_failover_limit";
constexpr char ZV_KEY_FAILOVER_RECONNECT_DELAY[] = "failover_reconnect_delay";

// Upper bound of ZVP_PROCESS sections (the local-identity table).
constexpr int ZV_MAX_ZVP = 64;

// May exit: 0 after -V (banner) or -u (usage page), 2 after a bad option or value.
void parse_args(int argc, char **argv);
int load_config_defaults();
void init_switches();
void handle_non_switch_argument(const char *arg, int n);

int read_config_default_section(const char *file);
int read_ng_config(const char *file, const char *program);
int walk_process_names_list(const char *file, const char *program);
int process_std_section(const char *section, int type, config_src_t src);
int process_zvp_section(const char *section, int slot, int type, config_src_t src);
int process_transport_listen(const char *section, const char *program, int type,
                             config_src_t src);
zv_command_switch *find_cs_entry(const char *name);
int load_config_pairs(const char *name, const char *value, int type, config_src_t src);
int dump_config(int level, config_src_t src);
// Where the value `option` holds was written, for a message about it: "the command line
// (-U, --receipt_socket)", "key K in section [S] of the configuration file (F)" (the
// section whose walk set it, or [default] standing in for it), or "the built-in default
// of O".
std::string zv_option_origin(const char *option);

// The getopt tables built by init_switches, and the usage page written from them.
const char *zv_short_options();
const struct option *zv_long_options();
void zv_usage(FILE *stream);

// Releases a loaded configuration file, so that the next reader loads it again.
void zv_config_release();

// ---- the settings of a file, as a table --------------------------------------------
//
// Each file (the configuration file here, the trading-partner file in partners/) lists
// every key it has once: where it may stand (bits of that file's section kinds), how its
// value is read and the size of the field it is read into. One walk over a loaded file
// then refuses, naming file, section and key: a section or a key given twice (the
// crypto library's reader keeps the last one without a word), a key the table does not
// know or that stands where it is not read (a refusal or a warning, as the caller says
// for each section), and a value longer than its field (nothing is ever cut).

// How a key's value is read. A number is refused by the walk when more than blanks
// follows its digits; a port is read, and refused, by the port rule of its own reader.
enum class zv_reader { text, number, flag, list, word, address, path, port };

struct zv_setting {
  const char *name;
  unsigned where;  // the section kinds it is read in; the [default] section stands in for all
  zv_reader reader;
  int size;        // bytes of its field, the NUL included; 0 for a value kept in no text field
};

// What the walk does with a key of a section that the table does not know, or that is
// not read in a section of that kind.
enum class zv_unknown_key { refuse, warn, pass };

// How the caller reads one section: its kinds (bits of the file's `where`) and what an
// unknown key there is.
struct zv_section_view {
  unsigned kinds;
  zv_unknown_key unknown;
};

// The most of a settings file that is read: a file longer than that is refused, never
// read in part (a link to /dev/zero, or a log named by mistake, would fill the memory).
constexpr size_t ZV_MAX_SETTINGS_FILE = 16 * 1024 * 1024;

// Loads the settings file `path` into `conf` with the crypto library's CONF reader, from
// one read of the file whose text goes to *text for the walk (the loaded form keeps
// neither the order of the lines nor the keys given twice). The file is opened without
// waiting and must be a regular file (a symbolic link to one is followed). 1 when
// loaded; 0 or less as NCONF_load gives it, *eline the line of the fault, *why empty; or
// 0 with *why saying why the file could not be read ("does not exist", "cannot be read:
// <reason>", "is a FIFO, not a regular file", "is longer than 16777216 bytes ...").
int zv_load_settings(CONF *conf, const char *path, long *eline, std::string *text,
                     std::string *why);

// What `path` names when it is no regular file: "a directory", "a FIFO", "a device", "a
// socket", or "not a regular file" (also when it cannot be looked at). For the lines
// that refuse a file read by name: the settings files here, keys and certificates.
const char *zv_file_kind(const char *path);

// Whether the crypto library's error queue says it found no memory (its own allocation
// failure, or a system call's ENOMEM), in the first error raised or the last. The queue
// is left as it is.
bool zv_crypto_out_of_memory();

// The decimal number that is the whole of `text` (blanks around it allowed); false when
// there is none, when more follows it, or when it does not fit an int.
bool zv_whole_int(const char *text, int *out);

// The file's own words for the walk's lines: "Zolvar configuration file" or "Trading
// Partner configuration file", and a name for each kind bit (from bit 0), for a key
// that stands in a section where it is not read.
struct zv_settings_file {
  const char *label;
  const char *path;
  const std::string &text;  // as zv_load_settings read it
  const zv_setting *keys;
  size_t count;
  const char *const *kind_names;
  size_t kind_count;
};

// Walks `conf`, loaded from file.text, as the table says; `view` gives each section's
// kinds and rule. 0, or -1 after an ERROR line for every fault found (warnings alone
// leave 0). A `.include` in the file, whose keys the walk cannot see, is refused.
int zv_walk_settings(CONF *conf, const zv_settings_file &file,
                     zv_section_view (*view)(const char *section, void *arg), void *arg);

#endif
