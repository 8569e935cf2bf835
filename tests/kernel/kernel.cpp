// The test kernel's report: what it was handed (registers, mode, control
// registers, boot data, the device tree's /chosen) as key=value lines on the
// semihosting console, plus memory dumps the harness asks for. The harness
// judges the values; the kernel itself only decides whether its own bytes
// arrived intact and whether the requested work could be done.
#include <stddef.h>
#include <stdint.h>

extern "C" {
#include "libfdt.h"
}

extern "C" {

// The fields are ten consecutive 32-bit words, so `entry` lies at byte 28 and the two hashes at 32
// and 36. Any code that fills them by offset must change together with this order.
struct entry_state {
  uint32_t r0, r1, r2, cpsr, sctlr, hsctlr, hvbar, entry;
  uint32_t hash_computed, hash_stored;
};
constinit entry_state tk_entry_state = {};

uint32_t semihost(uint32_t op, const void* arg);
// Passes up to three words for operations that take a parameter block. Callers give 0 for words
// the operation does not use, as SYS_CLOSE does for the last two.
uint32_t semihost_block(uint32_t op, uint32_t a, uint32_t b, uint32_t c);
uint32_t read_midr();
uint32_t read_id_mmfr0();
uint32_t read_ttbr0();
uint32_t read_ttbcr();
uint32_t read_dacr();
// The registers from here to read_ich_hcr() belong to HYP mode, so regs_request() tests in_hyp()
// before it reads a group of them.
uint32_t read_hcr();
uint32_t read_hdcr();
uint32_t read_hcptr();
uint32_t read_hstr();
uint32_t read_vpidr();
uint32_t read_vmpidr();
uint32_t read_icc_hsre();
uint32_t read_ich_hcr();

// The header at the first byte: branch, magic, checksum, loaded length,
// zero-initialised length.
extern const uint32_t tk_start[5];

[[noreturn]] void tk_main();
}

namespace {

constexpr uint32_t SYS_OPEN = 0x01;
constexpr uint32_t SYS_CLOSE = 0x02;
constexpr uint32_t SYS_WRITE0 = 0x04;
constexpr uint32_t SYS_WRITE = 0x05;
constexpr uint32_t SYS_GET_CMDLINE = 0x15;
// Carries a reason and an exit status. On 32-bit ARM plain SYS_EXIT takes just the reason, so
// exit_code could not reach the harness through it.
constexpr uint32_t SYS_EXIT_EXTENDED = 0x20;
constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
constexpr uint32_t OPEN_MODE_WB = 5;
constexpr uint32_t MODE_HYP = 0x1A;
constexpr uint32_t FDT_MAGIC_VALUE = 0xD00DFEED;
constexpr uint32_t ATAG_CORE = 0x54410001;

// Exit codes: the harness tells a damaged kernel from a failed request.
constexpr uint32_t EXIT_PASS = 0;
constexpr uint32_t EXIT_SELF_DAMAGED = 1;
constexpr uint32_t EXIT_REQUEST_FAILED = 2;

constinit char cmdline[1024] = {};
// put() and put_n() stop at 1198 characters, which leaves the last two bytes for the newline and
// NUL that end_line() adds without a check of its own.
constinit char line[1200] = {};
constinit size_t line_len = 0;
constinit uint32_t exit_code = EXIT_PASS;

size_t length_of(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// A string shorter than the prefix fails at its own NUL, so nothing past its end is read.
bool starts_with(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

// One report line is built in `line` and written at once, so lines never
// interleave with anything QEMU prints. Overlong text is cut, not overrun.
void put(const char* s) {
  while (*s && line_len < sizeof(line) - 2) line[line_len++] = *s++;
}
// For text whose NUL may be missing or counted in `n`: whichever of the NUL and the length comes
// first ends the copy.
void put_n(const char* s, size_t n) {
  for (size_t i = 0; i < n && s[i] && line_len < sizeof(line) - 2; ++i) line[line_len++] = s[i];
}
// `digits` may be at most 8, since the buffer holds "0x", eight digits and the NUL. Digits come
// out highest first: for 0x1A3, i = 5 shifts by 8 and gives '1'.
void put_hex(uint32_t v, int digits = 8) {
  char buf[11] = {'0', 'x'};
  for (int i = 0; i < digits; ++i) buf[2 + i] = "0123456789abcdef"[(v >> (4 * (digits - 1 - i))) & 0xF];
  buf[2 + digits] = 0;
  put(buf);
}
// The low word is written without its own "0x", so 1 and 0x2000 give 0x0000000100002000.
void put_hex64(uint32_t high, uint32_t low) {
  put_hex(high);
  char buf[9];
  for (int i = 0; i < 8; ++i) buf[i] = "0123456789abcdef"[(low >> (4 * (7 - i))) & 0xF];
  buf[8] = 0;
  put(buf);
}
void end_line() {
  line[line_len++] = '\n';
  line[line_len] = 0;
  semihost(SYS_WRITE0, line);
  line_len = 0;
}
void report(const char* key, uint32_t value) {
  put(key);
  put("=");
  put_hex(value);
  end_line();
}
void report_text(const char* key, const char* value) {
  put(key);
  put("=");
  put(value);
  end_line();
}

// Reads byte by byte, so the pointer needs no alignment and the result does not depend on the
// CPU's byte order.
uint32_t be32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// Parses a hexadecimal ("0x...") or decimal number that ends at `stop`.
bool parse_number(const char*& s, char stop, uint32_t& out) {
  uint32_t v = 0;
  // Tells "0" from no digits at all, so that ":" or "0x:" is refused and not read as zero.
  bool any = false;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s += 2;
    for (;; ++s) {
      uint32_t d;
      if (*s >= '0' && *s <= '9') d = *s - '0';
      else if (*s >= 'a' && *s <= 'f') d = *s - 'a' + 10;
      else if (*s >= 'A' && *s <= 'F') d = *s - 'A' + 10;
      else break;
      // Another digit would shift the top four bits out. 0xFFFFFFFF passes, while 0x100000000
      // fails at its ninth digit; leading zeros do no harm.
      if (v > 0x0FFFFFFF) return false;
      v = v << 4 | d;
      any = true;
    }
  } else {
    for (; *s >= '0' && *s <= '9'; ++s) {
      const uint32_t d = *s - '0';
      // 429496729 * 10 + 5 is 4294967295, the largest 32-bit value, so a last digit of 6 or more
      // is refused before the multiplication can wrap.
      if (v > 429496729u || (v == 429496729u && d > 5)) return false;
      v = v * 10 + d;
      any = true;
    }
  }
  // On success `s` is left on the stop character, which the caller must step over. On failure
  // `out` keeps its old value, but `s` may have moved.
  if (!any || *s != stop) return false;
  out = v;
  return true;
}

// Copies one blank-separated word of the command line into `out`.
bool next_word(const char*& s, char* out, size_t room) {
  while (*s == ' ') ++s;
  if (!*s) return false;
  size_t n = 0;
  while (*s && *s != ' ') {
    // A word too long for `out` is cut to room - 1 characters, yet `s` still moves past all of it,
    // so its tail is not taken for a new word.
    if (n + 1 < room) out[n++] = *s;
    ++s;
  }
  out[n] = 0;
  return true;
}

bool write_file(const char* name, uint32_t address, uint32_t length) {
  const uint32_t handle = semihost_block(SYS_OPEN, reinterpret_cast<uint32_t>(name),
                                         OPEN_MODE_WB, static_cast<uint32_t>(length_of(name)));
  if (handle == 0xFFFFFFFFu) return false;
  // Bytes not written come back; 0 means all of them.
  const uint32_t left = semihost_block(SYS_WRITE, handle, address, length);
  // The file is closed even after a short write, and both results are judged afterwards, so a
  // failed write does not leave the handle open.
  const uint32_t closed = semihost_block(SYS_CLOSE, handle, 0, 0);
  return left == 0 && closed == 0;
}

// Reports the failure and returns, so later requests still run. The exit code changes only from
// EXIT_PASS, which keeps an earlier EXIT_SELF_DAMAGED.
void request_failed(const char* word, const char* why) {
  put("error=");
  put(word);
  put(": ");
  put(why);
  end_line();
  if (exit_code == EXIT_PASS) exit_code = EXIT_REQUEST_FAILED;  // damage outranks it
}

bool in_hyp() { return (tk_entry_state.cpsr & 0x1F) == MODE_HYP; }

const void* device_tree() {
  const uint32_t r2 = tk_entry_state.r2;
  // Zero and unaligned values are refused before r2 is used as an address.
  if (r2 == 0 || (r2 & 3) != 0) return nullptr;
  return be32(reinterpret_cast<const void*>(r2)) == FDT_MAGIC_VALUE
             ? reinterpret_cast<const void*>(r2) : nullptr;
}

void report_property(const void* fdt, int chosen, const char* name) {
  int len = 0;
  const void* value = fdt_getprop(fdt, chosen, name, &len);
  // An absent property prints no line, so the harness sees a missing key and not an empty value.
  if (!value) return;
  put("chosen.");
  put(name);
  put("=");
  if (starts_with(name, "bootargs")) {
    put_n(static_cast<const char*>(value), static_cast<size_t>(len));
  } else if (len == 4) {
    put_hex(be32(value));
  } else if (len == 8) {
    put_hex64(be32(value), be32(static_cast<const uint8_t*>(value) + 4));
  } else {
    put("len:");
    put_hex(static_cast<uint32_t>(len));
  }
  end_line();
}

struct tag_list {
  const uint32_t* words;  // null: r2 holds no tag list
  uint32_t count;         // tags before the terminator
  bool ended;             // a terminator was found within the bounds
  uint32_t bytes;         // the list's bytes, terminator included
};

// A tag list starts with a core tag. The walk is bounded so that damaged
// data cannot run it away.
tag_list walk_tags() {
  tag_list t = {};
  const uint32_t r2 = tk_entry_state.r2;
  const auto* words = reinterpret_cast<const uint32_t*>(r2);
  // The size word counts the tag's own two header words, so a size below 2 cannot be a core tag.
  // The r2 tests come first because the others read through it.
  if (r2 == 0 || (r2 & 3) != 0 || words[1] != ATAG_CORE || words[0] < 2) return t;
  constexpr uint32_t MAX_WORDS = 4096;
  uint32_t offset = 0;
  // Size 0 is the terminator and size 1 is damage; both end the walk. Comparing with MAX_WORDS -
  // offset, and not adding first, keeps a huge size from wrapping the sum.
  while (t.count < 256 && offset < MAX_WORDS && words[offset] >= 2 &&
         words[offset] <= MAX_WORDS - offset) {
    offset += words[offset];
    ++t.count;
  }
  t.words = words;
  // The bound is tested before the read and covers both words of the terminator. For a core tag of
  // 5 words and one more of 4, the offset is 9, the count 2 and the size (9 + 2) * 4 = 44 bytes.
  t.ended = offset + 2 <= MAX_WORDS && words[offset] == 0;
  t.bytes = t.ended ? (offset + 2) * 4 : 0;
  return t;
}

void report_boot_data() {
  const void* fdt = device_tree();
  if (fdt) {
    report_text("bootdata", "fdt");
    // device_tree() has compared only the magic, so the header is checked before its other fields
    // are used.
    if (fdt_check_header(fdt) != 0) {
      report_text("fdt.header", "bad");
      return;
    }
    report("fdt.totalsize", fdt_totalsize(fdt));
    report("fdt.rsvmap", static_cast<uint32_t>(fdt_num_mem_rsv(fdt)));
    const int chosen = fdt_path_offset(fdt, "/chosen");
    if (chosen < 0) {
      report_text("fdt.chosen", "none");
      return;
    }
    report_property(fdt, chosen, "bootargs");
    report_property(fdt, chosen, "movra,initrd-start");
    report_property(fdt, chosen, "movra,initrd-end");
    report_property(fdt, chosen, "movra,uefi-system-table");
    report_property(fdt, chosen, "movra,uefi-mmap-start");
    report_property(fdt, chosen, "movra,uefi-mmap-size");
    report_property(fdt, chosen, "movra,uefi-mmap-desc-size");
    report_property(fdt, chosen, "movra,uefi-mmap-desc-ver");
    return;
  }
  const tag_list tags = walk_tags();
  if (tags.words) {
    report_text("bootdata", "atags");
    report("atags.count", tags.count);
    report("atags.end", tags.ended ? 1 : 0);
    report("atags.bytes", tags.bytes);
    return;
  }
  report_text("bootdata", "other");
}

void dump_request(const char* word) {
  // dump=ADDR:LEN:FILE
  const char* s = word + 5;
  uint32_t address, length;
  // The order of the tests moves `s` along. Each number leaves it on a colon, `++s` steps to the
  // length, and `!*++s` steps to the file name and refuses an empty one. "dump=0x8000:16:a.bin"
  // gives 0x8000, 16 and "a.bin".
  if (!parse_number(s, ':', address) || !parse_number(++s, ':', length) || !*++s) {
    request_failed(word, "expected dump=ADDR:LEN:FILE");
    return;
  }
  // Compares the last byte, not the end, so a range may reach the top of memory: 0xFFFFF000 with
  // length 0x1000 ends at 0xFFFFFFFF and passes, while 0x1001 wraps to 0. Length 0 is left out
  // because length - 1 would wrap.
  if (length != 0 && address + (length - 1) < address) {
    request_failed(word, "range wraps");
    return;
  }
  if (!write_file(s, address, length)) request_failed(word, "write failed");
  else report_text("dumped", s);
}

void dumpfdt_request(const char* word) {
  const void* fdt = device_tree();
  if (!fdt || fdt_check_header(fdt) != 0) {
    request_failed(word, "no device tree");
    return;
  }
  // 8 is the length of "dumpfdt="; the other handlers skip their own prefixes the same way, so a
  // renamed request needs its offset changed too.
  const char* name = word + 8;
  if (!write_file(name, reinterpret_cast<uint32_t>(fdt), fdt_totalsize(fdt)))
    request_failed(word, "write failed");
  else report_text("dumped", name);
}

// A /chosen address property: one cell, or two with a zero high cell.
bool chosen_address(const void* fdt, const char* name, uint32_t& out) {
  const int chosen = fdt_path_offset(fdt, "/chosen");
  int len = 0;
  const void* value = chosen < 0 ? nullptr : fdt_getprop(fdt, chosen, name, &len);
  if (!value) return false;
  const auto* b = static_cast<const uint8_t*>(value);
  // A 64-bit value fits `out` only when its high cell, stored first, is zero. Other lengths are
  // refused, and `out` is then left unset.
  if (len == 4) out = be32(b);
  else if (len == 8 && be32(b) == 0) out = be32(b + 4);
  else return false;
  return true;
}

void dumpinitrd_request(const char* word) {
  const void* fdt = device_tree();
  uint32_t start, end;
  // The `||` chain stops at the first failure, so `end < start` is reached only once both are set.
  // Equal addresses pass and give an empty file.
  if (!fdt || fdt_check_header(fdt) != 0 || !chosen_address(fdt, "movra,initrd-start", start) ||
      !chosen_address(fdt, "movra,initrd-end", end) || end < start) {
    request_failed(word, "no initial ramdisk in the device tree");
    return;
  }
  const char* name = word + 11;
  if (!write_file(name, start, end - start)) request_failed(word, "write failed");
  else report_text("dumped", name);
}

void dumpatags_request(const char* word) {
  const tag_list tags = walk_tags();
  // A list without a terminator has `bytes` at 0, so writing it would leave an empty file reported
  // as dumped.
  if (!tags.words || !tags.ended) {
    request_failed(word, "no complete tag list");
    return;
  }
  const char* name = word + 10;
  if (!write_file(name, reinterpret_cast<uint32_t>(tags.words), tags.bytes))
    request_failed(word, "write failed");
  else report_text("dumped", name);
}

// The final UEFI memory map the stub points at from /chosen.
void dumpmmap_request(const char* word) {
  const void* fdt = device_tree();
  uint32_t start, size;
  if (!fdt || fdt_check_header(fdt) != 0 || !chosen_address(fdt, "movra,uefi-mmap-start", start) ||
      !chosen_address(fdt, "movra,uefi-mmap-size", size)) {
    request_failed(word, "no memory map in the device tree");
    return;
  }
  const char* name = word + 9;
  if (!write_file(name, start, size)) request_failed(word, "write failed");
  else report_text("dumped", name);
}

void regs_request(const char* word) {
  const char* set = word + 5;
  // The test of the character after the prefix makes the match exact: "v7x" falls through to the
  // unknown set.
  if (starts_with(set, "v7") && !set[2]) {
    report("ttbr0", read_ttbr0());
    report("ttbcr", read_ttbcr());
    report("dacr", read_dacr());
    report("id_mmfr0", read_id_mmfr0());
  } else if (starts_with(set, "hyp") && !set[3]) {
    if (!in_hyp()) return request_failed(word, "not in hypervisor mode");
    report("hcr", read_hcr());
    report("hcptr", read_hcptr());
    report("hstr", read_hstr());
    report("hdcr", read_hdcr());
    report("vpidr", read_vpidr());
    report("vmpidr", read_vmpidr());
  } else if (starts_with(set, "gicv3") && !set[5]) {
    if (!in_hyp()) return request_failed(word, "not in hypervisor mode");
    report("icc_hsre", read_icc_hsre());
    report("ich_hcr", read_ich_hcr());
  } else {
    request_failed(word, "unknown register set");
  }
}

// The harness's words come through the semihosting command line; QEMU puts
// other words there too (the file name) when none were given, so unknown
// words are ignored.
void run_requests() {
  // A nonzero result means no command line was obtained. The length passed leaves out the last
  // byte, which is kept for the NUL set below.
  if (semihost_block(SYS_GET_CMDLINE, reinterpret_cast<uint32_t>(cmdline), sizeof(cmdline) - 1,
                     0) != 0) {
    report_text("cmdline", "none");
    return;
  }
  cmdline[sizeof(cmdline) - 1] = 0;
  const char* s = cmdline;
  char word[512];
  while (next_word(s, word, sizeof(word))) {
    // The '=' is part of each prefix, so "dumpfdt=" does not match "dump=" and the order of these
    // tests does not matter.
    if (starts_with(word, "dump=")) dump_request(word);
    else if (starts_with(word, "dumpfdt=")) dumpfdt_request(word);
    else if (starts_with(word, "dumpatags=")) dumpatags_request(word);
    else if (starts_with(word, "dumpinitrd=")) dumpinitrd_request(word);
    else if (starts_with(word, "dumpmmap=")) dumpmmap_request(word);
    else if (starts_with(word, "regs=")) regs_request(word);
  }
}

}  // namespace

// Reports the entry state first, then the self check, the boot data and the requests. A damaged
// kernel still goes through all of them and shows the damage in its exit code.
void tk_main() {
  const entry_state& e = tk_entry_state;
  report_text("test-kernel", "begin");
  report("entry", e.entry);
  report("r0", e.r0);
  report("r1", e.r1);
  report("r2", e.r2);
  report("cpsr", e.cpsr);
  report("sctlr", e.sctlr);
  if (in_hyp()) {
    report("hsctlr", e.hsctlr);
    report("hvbar", e.hvbar);
  }
  report("midr", read_midr());
  report("length", tk_start[3]);
  report("bss", tk_start[4]);
  const bool intact = e.hash_computed == e.hash_stored;
  report_text("self", intact ? "ok" : "damaged");
  // Must come before run_requests(), since request_failed() leaves a code that is already set
  // alone.
  if (!intact) exit_code = EXIT_SELF_DAMAGED;
  report_boot_data();
  run_requests();
  report("exit", exit_code);
  // The loop keeps the `[[noreturn]]` promise even if the exit call comes back.
  for (;;) semihost_block(SYS_EXIT_EXTENDED, ADP_STOPPED_APPLICATION_EXIT, exit_code, 0);
}
