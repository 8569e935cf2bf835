/*
 * Guest instruction counter for the benchmarks: a QEMU TCG plugin.
 *
 * Counts every guest instruction executed, and separately those whose
 * virtual address lies in [lo, hi) (arguments "lo=0x..." and "hi=0x...").
 * Each instruction carries its own inline add, so an instruction counts once
 * when it is executed, even when its block is left early (an exception or a
 * semihosting call ends the block there). At exit one line goes to QEMU's
 * log (-d plugin -D FILE):
 *
 *   insncount: total N, range 0xLO-0xHI M
 *
 * The installed QEMU ships no header for its plugin interface, so the few
 * functions and types used here are declared below, as the version-1
 * interface defines them. Inline adds touch one shared counter, which is
 * exact with the one guest processor the benchmarks run.
 */
#include <inttypes.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct qemu_info_t qemu_info_t; /* only passed through */

/* The one inline operation used: add an immediate to a 64-bit word. */
enum { QEMU_PLUGIN_INLINE_ADD_U64 = 0 };

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

/* Provided by QEMU; the plugin's symbols are resolved against it at load. */
extern void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id,
                                                  qemu_plugin_vcpu_tb_trans_cb_t cb);
extern size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
extern struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
extern uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
/* The operation is an enum in QEMU's interface; enums are int-sized there. */
extern void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn *insn, int op,
                                                       void *ptr, uint64_t imm);
extern void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb,
                                           void *userdata);
extern void qemu_plugin_outs(const char *string);

#define EXPORTED __attribute__((visibility("default")))

/* QEMU refuses a plugin whose interface version it does not support. */
EXPORTED int qemu_plugin_version = 1;

static uint64_t total_count;
static uint64_t range_count;
static uint64_t range_lo, range_hi;

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; i++) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        uint64_t pc = qemu_plugin_insn_vaddr(insn);
        qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64,
                                                   &total_count, 1);
        if (pc >= range_lo && pc < range_hi)
            qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64,
                                                       &range_count, 1);
    }
}

static void report_counts(qemu_plugin_id_t id, void *userdata)
{
    (void)id;
    (void)userdata;
    char line[128];
    snprintf(line, sizeof line, "insncount: total %" PRIu64 ", range 0x%" PRIx64 "-0x%" PRIx64
             " %" PRIu64 "\n", total_count, range_lo, range_hi, range_count);
    qemu_plugin_outs(line);
}

/* "name=number" with the number in any base strtoull reads; the whole value
 * must be a number. */
static bool parse_argument(const char *arg, const char *name, uint64_t *value)
{
    size_t len = strlen(name);
    if (strncmp(arg, name, len) != 0 || arg[len] != '=' || arg[len + 1] == '\0')
        return false;
    char *end;
    *value = strtoull(arg + len + 1, &end, 0);
    return *end == '\0';
}

EXPORTED int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                 char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        if (!parse_argument(argv[i], "lo", &range_lo) && !parse_argument(argv[i], "hi", &range_hi)) {
            fprintf(stderr, "insncount: unknown or malformed argument '%s' (lo=ADDR, hi=ADDR)\n",
                    argv[i]);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, report_counts, NULL);
    return 0;
}
