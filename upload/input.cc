// What the operator gives the run: the port argument, and the answer after a flagged scan.
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "hex/hex.h"
#include "upload/upload.h"

int base = 0;

// Leading blanks and a sign are accepted and reading stops at the first non-digit; text
// without a leading number gives 0. A number beyond int saturates rather than wrapping
// around into some other, real port.
int ParsePort(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Only an operator at a terminal is asked; a script's standard input is never read, and
// the run ends as if the answer were no.
bool AskToContinue() {
  std::fputs(kScanQuestion, stdout);
  if (isatty(STDIN_FILENO)) {
    char answer[64];
    if (std::fgets(answer, sizeof answer, stdin)) {
      size_t len = std::strcspn(answer, "\r\n");
      if (len == 1 && (answer[0] == 'Y' || answer[0] == 'y')) return true;
    }
  }
  std::fputs(kScanDeclined, stdout);
  return false;
}
