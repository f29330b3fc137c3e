// The failover message store: one Berkeley DB B-tree, "failover.db", inside one
// environment in the failover directory (`failoverPath`). It keeps the messages the back
// end could not take until the failover logic replays them, in key order.
//
// Durability: the environment runs with transactions and a write-ahead log, every put and
// delete commits on its own and is flushed before the call returns. A record whose store
// returned 0 survives a crash of the process (kill -9) and of the machine. A change whose
// log cannot be written is reported failed, though the library may have made it already
// for the other readers of the store (it is then kept once the log can be written).
//
// Damage: a store made now carries the library's page checksums, so that a page changed
// on disk (a flipped byte, a careless copy) is found when it is read; a store made before
// keeps working without them. A zeroed page, and a page copied whole from elsewhere in
// the file, pass a checksum: the readers find what a zeroed page cuts short of a record
// themselves, and failoverd has the file verified before its first open (open_fodb1), so
// that the library never walks into such a page of the store's keys.
//
// A full disk is an error of a call, never a signal: the memory-mapped region files have
// all their disk blocks, up to the size they may grow to, from the open on; log files are
// written whole when they are begun; the lock file needs no new space after its first
// call; and the library's error lines are bounded to a few a call.
//
// Several processes: failoverd and any delivering process may have the store open at
// once. Every call into the library holds the lock file "failover.lock" in the failover
// directory, so that no two processes are ever inside the library together; the file
// names the process inside, so a process killed there is seen by the next one to enter.
// A call waits for the lock until the shutdown flag is set (a long wait is said once);
// stopped, it fails without entering the library, and a close then leaves the handle to
// the process's end and the store to the next open's recovery.
//
// Planted names: the lock file is never opened through a link nor waited for, and the
// files the library opens by name ("__db.*", "log.*", "failover.db") and the replay's note
// ("failover.passed") must be regular files with no other name before an environment is
// opened.
// Recovery runs at an open only when it is needed: when a process that had the
// environment open ended without closing it (the library's process registry,
// "__db.register") or one ended inside a call. A process whose environment another
// process recovered gets FODB_RUNRECOVERY and reopens with fodb_reopen.
//
// Handles: the environment and the database handle belong to the caller, who closes the
// database (close_fodb) before the environment (fodb_close_env). A cursor lives only
// inside one reader call. A process has at most one environment open, and its handles
// must not be used in a child it forks. Closing the environment with fodb_close_env (or
// fodb_reopen) gives back all the library held for it in this process, also after it
// was marked failed (zv_fodb_memory.h).
//
// Threads: every call below holds one process-wide lock (fodb_mutex) from before it
// reads a handle until it returns, a whole reopen included, so the threads of a process
// may call them at once. A reopen closes the handles it replaces: a caller whose
// threads share handles holds fodb_mutex across each call and any reopen it leads to,
// and reads the handles only while it holds it.
//
// Results: 0 success, -1 failure, or one of the store codes below. Library failures are
// reported once through the handle's error routine (standard error unless the caller set
// an error file); debug lines go through zv_log.
#ifndef ZV_FAILOVER_ZV_FODB_H
#define ZV_FAILOVER_ZV_FODB_H

#include <db.h>

#include <cstddef>
#include <mutex>
#include <string>

// Store codes seen by the callers. They are fixed by the store's interface and kept when
// the linked library numbers its own DB_NOTFOUND, DB_KEYEXIST and DB_LOCK_DEADLOCK
// differently (Berkeley DB 5.3 does).
constexpr int FODB_NOTFOUND = -30990;  // no such record, or the store is empty
constexpr int FODB_DEADLOCK = -30995;  // a call lost a deadlock
constexpr int FODB_KEYEXIST = -30996;  // a put without overwrite found the key
// The environment must be closed and opened again (fodb_reopen): another process
// recovered it, or one ended inside a store call. The call that returned it changed
// nothing, unless the library itself failed in the middle of it.
constexpr int FODB_RUNRECOVERY = DB_RUNRECOVERY;

// The first record in key order cannot be handed back as it was stored, or the store's
// pages around it cannot be read, or a record cannot be removed for damage
// (fodb_last_damage says what was wrong).
constexpr int FODB_DAMAGED = -30700;
// No memory for a record's data (its length in fodb_last_damage().stored_size); nothing
// was said: the caller says it, once while the shortage lasts.
constexpr int FODB_NO_MEMORY = -30701;

// Store record key, the one definition its writer and its readers share: a
// NUL-terminated text whose stored length counts the NUL, ending in "_" and the sequence
// number. A number up to 999,999,999 is written in nine digits ("%09"), as every store
// has always held it; a larger one is written with a capital letter before its digits
// that gives their count (A ten digits, B eleven, ... J nineteen), so that in the keys'
// byte order each number comes after every smaller one: "A1000000000" follows
// "999999999", "B10000000000" follows "A9999999999". The replay and the start-up read take
// a key into a caller buffer of FODB_KEY_BUFFER_SIZE bytes.
constexpr int FODB_KEY_BUFFER_SIZE = 60;
constexpr int FODB_SEQNO_DIGITS = 9;
// The last sequence number given out (a 64-bit count: some 290,000 years of a million
// messages a second).
constexpr long long FODB_SEQNO_MAX = 9223372036854775806LL;
// Room for a sequence number's text: the letter, nineteen digits, the NUL.
constexpr int FODB_SEQNO_TEXT_SIZE = 21;

// The lock every call below holds; recursive, so a caller may hold it across calls.
std::recursive_mutex &fodb_mutex();

// Creates and opens the environment at `failoverPath`, recovering it first when a
// process ended without closing it, and reserves the disk its regions may grow into. When
// its region files were gone while its registry was there (removed by hand), the open is
// followed by a checkpoint, so that the recovery after a later kill does not go back into
// the transactions of the regions that were removed, whose numbers the new ones reuse. On
// success *ppdbenv holds it; on failure (the reservation on a full disk included)
// *ppdbenv is null and the result is -1 or the failing call's code.
int init_fodb(DB_ENV **ppdbenv);

// Closes an environment opened by init_fodb (its database closed first); the close's
// result.
int fodb_close_env(DB_ENV *dbenvp);

// After FODB_RUNRECOVERY: closes the database and the environment (either may be null)
// and opens both again at `failoverPath`, again when a process ended inside a call in
// between. 0 with both open; otherwise the last open's code with both null.
int fodb_reopen(DB_ENV **ppdbenv, DB **ppdb);

// Opens "failover.db" in `dbenvp` (created when missing, which is logged at level -1).
// A store that takes no change (a change made and taken back fails: its log files were
// removed, say) is refused as it is opened. On failure *ppdb is null; the result is -1
// when the handle cannot be created, else the failing call's code.
// After fodb_verify_first_open, the first open whose environment no other process had
// open verifies the file first, as db_verify does: damage that the readers find record by
// record themselves (keys out of order, a record's data pages cut short by a zeroed page,
// a data page that fails its checksum) is said in a WARNING line; any other (a zeroed or
// copied page of the store's index, a page of keys that fails its checksum) is said in an
// ERROR line and gives FODB_DAMAGED (cause DAMAGED) before the library walks into it.
int open_fodb1(DB_ENV *dbenvp, DB **ppdb);

// Asks for the verification above (failoverd, before it opens its store).
void fodb_verify_first_open();

// The same without an environment: "failover.db" in the working directory, no
// transactions, no recovery.
int open_fodb(DB **ppdb);

// Every call below that takes a handle gives FODB_RUNRECOVERY when the store must be
// reopened first.

// Stores a record without overwriting. 0 when stored and when the key was present
// already (the stored record is then unchanged, and a warning is logged); -1 otherwise.
int store_fodb(DB *dbp, DBT *pKey, DBT *pData);

// As store_fodb, but an existing key gives FODB_KEYEXIST, so that a caller can take
// another key instead of losing the message.
int fodb_store_new(DB *dbp, DBT *pKey, DBT *pData);

// Deletes a record: 0 deleted, FODB_NOTFOUND not there, -1 otherwise. Either of the
// first two only once the log is written: a delete made before whose log could not be
// written gives -1 until it can, then FODB_NOTFOUND.
int remove_fodb(DB *dbp, DBT *pKey);

// 1 when the store holds exactly `pData` under `pKey`, 0 when it holds something else or
// nothing, or a store code: after a reopen, tells a put that was committed before the
// failure from a key that another message took.
int fodb_holds(DB *dbp, DBT *pKey, DBT *pData);

// Cursor readers. The caller sets up pKey with its own buffer (DB_DBT_USERMEM, ulen);
// pData is cleared here and comes back in fresh memory from malloc, which the caller
// frees with free() after a result of 0 or FODB_DAMAGED (it is null after any other
// result). A key longer than the caller's buffer gives -1. `*ppdbc` is the caller's
// cursor variable; it is closed again before the call returns.
// The data is read whole or not at all: the library is asked for it twice, into
// buffers filled differently beforehand, and every byte of the length it gives must
// come back the same, so that a record whose chain of pages was cut short (a zeroed
// page) never comes back with what the memory held before. A record that does not
// comes back as FODB_DAMAGED with its key and, in pData, the bytes that came back the
// same up to the first that did not; a page that fails its checksum gives FODB_DAMAGED
// too, with the key when it could be read (pKey->size 0 when the damage is in the pages
// that lead to the records). fodb_last_damage says what was wrong.
// No memory for the data gives FODB_NO_MEMORY.
// retrieve_fodb2 reads the first record in key order (first 0 or 1) that was not set
// aside (fodb_set_aside).
int retrieve_fodb2(DB *dbp, DBC **ppdbc, DBT *pKey, DBT *pData, int first);
// get_last_key_fodb reads the key of the last record in key order, and none of its data:
// pData comes back empty (null, size 0), so that a record whose data is damaged does not
// stop the start that needs only the key.
int get_last_key_fodb(DB *dbp, DBC **ppdbc, DBT *pKey, DBT *pData);

// Removes the record a reader handed back, exactly that one: the key's bytes as read, and
// `stored_size` bytes of data of which pData holds the first (all of them when the record
// was read whole). It is found by its key and, should the store's order be damaged so that
// the key no longer leads to it, by a walk over all records; its data is compared, and it
// is deleted through the cursor that found it, in one transaction. 0 removed;
// FODB_NOTFOUND no such record (logged as remove_fodb does); FODB_DAMAGED when the library
// failed for a reason that will not pass when tried again (a page the store names is not
// there, say: anything but a deadlock, a full disk, no memory, a permission, an error of
// the disk); -1 otherwise.
int fodb_remove_read(DB *dbp, const DBT *pKey, const DBT *pData, u_int32_t stored_size);

// The record under exactly the key `pKey`: the length of its data into *size, read without
// its data pages, and, when `data` is given, the data read whole into *data. 1 found; 0 no
// such key; FODB_DAMAGED when the data cannot be read whole (a page failing its checksum:
// reopen the store); FODB_NO_MEMORY; or a store code.
int fodb_lookup(DB *dbp, const DBT *pKey, u_int32_t *size, std::string *data);

// What the last reader call found damaged, for the caller's line: `what` says what was
// wrong; `page` is the page of failover.db that failed its checksum, or -1. A page that
// fails its checksum makes the library give up the environment for every process that
// uses it: the caller reopens the store (fodb_reopen) before it goes on.
struct fodb_damage_t {
  std::string what;
  long page = -1;
  u_int32_t stored_size = 0;  // the data's length as the store gives it
};
const fodb_damage_t &fodb_last_damage();

// A record that cannot be handed back whole and cannot be removed either (its damaged
// page would have to be read to free the rest) is set aside by its key's bytes: the
// readers pass over it and fodb_scan does not count it, for the life of the process.
void fodb_set_aside(const void *key, size_t size);
// Forgets every record set aside, and any damage found (a store closed for good).
void fodb_forget_set_aside();

// The bytes of page `pgno` of the store's file as they are on disk (a damaged page kept
// for the operator), into *out. 0, or -1 when they cannot be read.
int fodb_raw_page(DB *dbp, long pgno, std::string *out);

// Why the last init_fodb, open_fodb1 or fodb_reopen failed, for the advice a caller
// gives: the store's files or its lock not open to this process, no room on the file
// system, no memory, a damaged store file (also a failure the library gives no cause for
// after damage was found in the store since it was opened), its log files lost (the
// database names log records that are no longer there), a name of the store's files taken
// by something else (a link, a FIFO; its line says which), or anything else.
enum fodb_cause_t {
  FODB_CAUSE_OTHER,
  FODB_CAUSE_PERMISSION,
  FODB_CAUSE_NO_SPACE,
  FODB_CAUSE_DAMAGED,
  FODB_CAUSE_LOGS_LOST,
  FODB_CAUSE_REFUSED,
  FODB_CAUSE_NO_MEMORY,
};
fodb_cause_t fodb_failure_cause();

// Keyed read that prints what it finds to standard output; 0 found or not found. On
// any other failure the database handle is closed and must not be used again.
int retrieve_fodb(DB *dbp, DBT *pKey, DBT *pData);

// Closes the database; `iRc` when it is not 0, else the close's result.
int close_fodb(DB *dbp, int iRc);

// The text of sequence number `n` (0 to FODB_SEQNO_MAX) in a key, into `out`
// (FODB_SEQNO_TEXT_SIZE bytes).
void fodb_seqno_text(long long n, char *out);

// Seeding after a restart. The sequence number a key ends in (the text after its last
// "_", in either form above), or -1 when it ends in no sequence number.
long long fodb_key_seqno(const void *key, size_t size);

// Walks all keys once (data is not read): *pHighestSeqNo is the highest sequence number
// among them (-1 when none carries one, the empty store included), *pRecords the number
// of records not set aside. 0, or -1 (or FODB_RUNRECOVERY) when the walk fails (outputs then
// unchanged); FODB_DAMAGED when a page of keys fails its checksum (the store must then be
// reopened).
int fodb_scan(DB *dbp, long long *pHighestSeqNo, int *pRecords);

#endif
