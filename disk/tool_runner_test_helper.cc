// A small static program for the tool runner tests: it runs inside a root
// directory that holds nothing else, appends its argument vector as one line
// to "/helper.log" of that root, and says so on standard output.
#include <cstdio>

int main(int argc, char** argv) {
  FILE* log = fopen("/helper.log", "a");
  if (log == nullptr) return 2;
  for (int i = 0; i < argc; ++i) fprintf(log, "%s%s", i > 0 ? " " : "", argv[i]);
  fputc('\n', log);
  fclose(log);
  puts("helper ran");
  return 0;
}
