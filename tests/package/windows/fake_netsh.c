/* A stand-in for netsh.exe in the installer test's Wine prefix: Wine's own
   netsh accepts "advfirewall" and does nothing, so the test records what the
   installer and uninstaller ask of the firewall instead. Each call appends its
   command line to the file named by ZENDOOR_NETSH_LOG. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(void) {
  const char* path = getenv("ZENDOOR_NETSH_LOG");
  if (!path || !*path) return 1;
  FILE* f = fopen(path, "ab");
  if (!f) return 1;
  fprintf(f, "%s\n", GetCommandLineA());
  fclose(f);
  return 0;
}
