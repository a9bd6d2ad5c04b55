/* A host built only from the installed header and library. */
#include <corvanessl.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  void* obj = IPPortS_Create(NULL, NULL, NULL);
  if (obj == NULL) return 1;
  const char* version = (const char*)IPPortS_Get(obj, CRV_PROP_VERSION, 0, NULL);
  int ok = version != NULL && strncmp(version, "CORVANESSL_VERSION_", 19) == 0;
  printf("%s\n", version != NULL ? version : "(null)");
  IPPortS_Destroy(obj);
  return ok ? 0 : 1;
}
