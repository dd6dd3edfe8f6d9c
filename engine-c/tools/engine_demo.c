/* Drives one caption engine through a short session and prints every reply. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavik_ffi.h"

/* Set once by main from the create reply; command() passes it with each call, so no command may
   run before that. */
static uint64_t handle;

/* Takes ownership of the reply: it prints the text and then frees it, so a caller must not touch
   the pointer afterwards. */
static void show(const char *what, char *reply) {
  printf("%-28s %s\n", what, reply ? reply : "(null)");
  tavik_string_free(reply);
}

static void command(const char *json) {
  printf("> %s\n", json);
  show("", tavik_engine_command(handle, (const uint8_t *)json, strlen(json)));
}

int main(void) {
  if (tavik_abi_version() != 1) {
    fprintf(stderr, "unexpected engine ABI version %u\n", tavik_abi_version());
    return 1;
  }
  const char *config = "{}";
  char *created = tavik_engine_create((const uint8_t *)config, strlen(config));
  printf("%-28s %s\n", "create {}", created ? created : "(null)");
  /* The searched text, quotes and colon included, is 9 characters long, so at + 9 is the first
     character of the number. The pointer leads into the created string, which is why the handle is
     parsed before that string is freed. */
  const char *at = created ? strstr(created, "\"handle\":") : NULL;
  if (at == NULL) return 1;
  handle = strtoull(at + 9, NULL, 10);
  tavik_string_free(created);

  command("{\"type\":\"start\",\"source\":0,\"locale\":\"en_us\",\"backend\":\"soniox\"}");
  command("{\"type\":\"ready\",\"source\":0,\"epoch\":1}");

  static float block[1600];
  /* Ten blocks with starts 0, 1600, up to 14400, each beginning where the one before it ended. */
  for (uint64_t start = 0; start < 16000; start += 1600) {
    for (int i = 0; i < 1600; i++) block[i] = 0.1f * sinf(2.0f * 3.14159265f * 440.0f * (float)(start + i) / 16000.0f);
    char *reply = tavik_engine_push_audio(handle, 0, 1, start, block, 1600);
    /* One printed reply stands for all ten; the others still have to be freed here because they
       bypass show(). */
    if (start == 0) show("push 10 x 1600 samples", reply);
    else tavik_string_free(reply);
  }
  static float out[1600];
  show("read 1600 from 0", tavik_engine_read_audio(handle, 0, 0, out, 1600));

  command("{\"type\":\"recognition\",\"key\":{\"source\":0,\"epoch\":1,\"segment\":1},\"sequence\":1,"
          "\"range\":{\"start\":0,\"end\":8000},\"text\":\"hello\",\"is_final\":false}");
  show("snapshot", tavik_engine_snapshot(handle));
  command("{\"type\":\"asr_finalized\",\"source\":0,\"epoch\":1,\"sequence\":1,\"through\":8000}");
  command("{\"type\":\"stop\",\"source\":0}");
  command("{\"type\":\"retired\",\"source\":0,\"epoch\":1}");
  show("source status", tavik_engine_source_status(handle, 0));
  show("destroy", tavik_engine_destroy(handle));
  return 0;
}
