/* libFuzzer entry point of the cron expression parser; the checks live in cron_parser_fuzz.cc,
 * built by GCC without coverage instrumentation, which reports what it saw as extra counters. */
#include <stddef.h>
#include <stdint.h>

void ZolvexFuzzCronParser(const uint8_t* data, size_t size, uint32_t* features, size_t* count);

#define kCounters 65536
__attribute__((section("__libfuzzer_extra_counters"))) static uint8_t counters[kCounters];

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t features[64];
  size_t count = 64;
  ZolvexFuzzCronParser(data, size, features, &count);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* c = &counters[features[i] % kCounters];
    if (*c < 255) ++*c;
  }
  return 0;
}
