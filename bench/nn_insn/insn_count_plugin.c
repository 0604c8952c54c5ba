/* Guest-instruction counter for qemu-user (a TCG plugin), used by scripts/nn_insn_count.sh.
 *
 * At every translated block it adds the block's instruction count to one 64-bit counter each
 * time the block runs, and at the guest's exit it writes "insns N" to the file named by
 * INSN_COUNT_FILE, or to standard error when that is unset. The counter is shared by every
 * guest thread and its additions are not atomic, so exact figures need a single thread.
 *
 * Debian 12's qemu-user loads plugins (-plugin FILE) but ships no plugin header, so the handful
 * of declarations used here are spelled out below; they follow version 1 of the plugin
 * interface of QEMU 7. Build with the host compiler:
 *     gcc -O2 -shared -fPIC insn_count_plugin.c -o libinsncount.so
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define PLUGIN_EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;

/* Only passed through; the layout must still match what qemu hands over. */
typedef struct {
  const char* target_name;
  struct {
    int min;
    int cur;
  } version;
  bool system_emulation;
  union {
    struct {
      int smp_vcpus;
      int max_vcpus;
    } system;
  };
} qemu_info_t;

enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op, void* ptr,
                                              uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);

PLUGIN_EXPORT int qemu_plugin_version = 1;

static uint64_t executed;

static void count_block(qemu_plugin_id_t id, struct qemu_plugin_tb* block) {
  (void)id;
  /* An inline add costs a few host instructions per block run, far less than a callback. */
  qemu_plugin_register_vcpu_tb_exec_inline(block, QEMU_PLUGIN_INLINE_ADD_U64, &executed,
                                           qemu_plugin_tb_n_insns(block));
}

static void report(qemu_plugin_id_t id, void* userdata) {
  (void)id;
  (void)userdata;
  const char* path = getenv("INSN_COUNT_FILE");
  FILE* out = path != NULL ? fopen(path, "w") : stderr;
  if (out == NULL) {
    fprintf(stderr, "insn_count: cannot write %s\n", path);
    return;
  }
  fprintf(out, "insns %llu\n", (unsigned long long)executed);
  if (out != stderr) fclose(out);
}

PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc, char** argv) {
  (void)info;
  (void)argc;
  (void)argv;
  qemu_plugin_register_vcpu_tb_trans_cb(id, count_block);
  qemu_plugin_register_atexit_cb(id, report, NULL);
  return 0;
}
