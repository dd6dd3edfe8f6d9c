/* Uses the caption engine only through its public C header and shared library. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavik_ffi.h"

/* Mismatches are counted rather than fatal, so one run reports them all; main turns a nonzero
   count into exit status 1. */
static int failures = 0;

/* Compares a reply with the expected text and releases it. */
static void expect_reply(char *reply, const char *expected, const char *what) {
  /* The comparison is exact, so key order and spacing count too; a null reply is a failure. */
  if (reply == NULL || strcmp(reply, expected) != 0) {
    fprintf(stderr, "FAIL %s\n  expected: %s\n  actual:   %s\n", what, expected, reply ? reply : "(null)");
    ++failures;
  }
  tavik_string_free(reply);
}

/* strlen leaves the terminator out, so the engine is handed only the JSON bytes. */
static char *create(const char *config) {
  return tavik_engine_create((const uint8_t *)config, strlen(config));
}

/* Creates an engine; answers its handle or 0. */
static uint64_t create_handle(void) {
  static const char prefix[] = "{\"ok\":true,\"value\":{\"handle\":";
  char *reply = create("{}");
  uint64_t handle = 0;
  /* sizeof counts the terminator, hence the - 1: the prefix is 29 characters long. For
     {"ok":true,"value":{"handle":18}} strtoull starts at the 1 and stops at the brace, giving 18. */
  if (reply != NULL && strncmp(reply, prefix, sizeof prefix - 1) == 0) {
    handle = strtoull(reply + sizeof prefix - 1, NULL, 10);
  }
  tavik_string_free(reply);
  return handle;
}

int main(void) {
  char expected[128];
  uint64_t handles[16];
  uint64_t i;

  if (tavik_abi_version() != 1) {
    fprintf(stderr, "FAIL abi version\n");
    return 1;
  }

  /* A fresh process hands out handles 1 to 16; the 17th creation is refused but spends 17. */
  for (i = 0; i < 16; ++i) {
    /* The numbers are exact only because no engine was created earlier in this process. */
    handles[i] = create_handle();
    if (handles[i] != i + 1) {
      fprintf(stderr, "FAIL handle %llu answered %llu\n", (unsigned long long)(i + 1),
              (unsigned long long)handles[i]);
      ++failures;
    }
  }
  expect_reply(create("{}"),
               "{\"error\":{\"code\":\"engine_limit\",\"message\":\"At most 16 engine handles are allowed\"},"
               "\"ok\":false}",
               "seventeenth engine");
  /* Index 4 holds handle 5. Releasing it makes room for one more engine, which gets 18 and not 5
     or 17: numbers are not reused. */
  expect_reply(tavik_engine_destroy(handles[4]), "{\"ok\":true,\"value\":null}", "destroy");
  expect_reply(create("{}"), "{\"ok\":true,\"value\":{\"handle\":18}}", "handle after a refused creation");
  /* The new number takes the freed place, so the loop that destroys all sixteen meets only live
     handles. */
  handles[4] = 18;

  expect_reply(tavik_engine_snapshot(handles[0]),
               "{\"ok\":true,\"value\":{\"caption_members\":[],\"captions\":[],\"sources\":[],"
               "\"target\":\"zh-CN\",\"version\":0}}",
               "empty snapshot");
  expect_reply(tavik_engine_wait_snapshot(handles[0], 0, 0), "{\"ok\":true,\"value\":null}", "wait without time");
  expect_reply(tavik_engine_push_audio(handles[0], 0, 1, 0, NULL, 1),
               "{\"error\":{\"code\":\"invalid_audio\",\"message\":\"Invalid PCM pointer or sample count\"},"
               "\"ok\":false}",
               "null samples");

  for (i = 0; i < 16; ++i) {
    expect_reply(tavik_engine_destroy(handles[i]), "{\"ok\":true,\"value\":null}", "destroy all");
  }
  snprintf(expected, sizeof expected,
           "{\"error\":{\"code\":\"invalid_handle\",\"message\":\"Unknown engine handle\"},\"ok\":false}");
  expect_reply(tavik_engine_destroy(handles[0]), expected, "destroy twice");
  tavik_string_free(NULL);

  if (failures != 0) {
    fprintf(stderr, "%d failure(s)\n", failures);
    return 1;
  }
  printf("c client: all checks passed\n");
  return 0;
}
