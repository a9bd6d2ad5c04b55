/* A host written in C: the public header compiles as C, and the generated
   constants drive a component through its exported functions. */
#include <corvanessl.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "test_component_constants.h"

/* Pointer types for the four exported functions the host calls, matching how main passes their
   arguments. */
typedef void* (*create_fn)(crv_event_callback, void*, void*);
typedef void* (*get_fn)(void*, int, int, int*);
typedef int (*do_fn)(void*, int, int, void**, int*);
typedef int (*destroy_fn)(void*);

static int events_seen = 0;

/* Counts only a data event with exactly one parameter of length 2 whose bytes are "hi" followed by
   a NUL, so main can check that the text arrived with its terminator. */
static int on_event(void* param, int id, int count, void** params, int* lengths) {
  (void)param;
  if (id == TESTS_EVENT_DATAIN && count == 1 && lengths[0] == 2 && memcmp(params[0], "hi", 2) == 0 &&
      ((char*)params[0])[2] == '\0')
    ++events_seen;
  return 0;
}

int main(void) {
  void* lib = dlopen(CRV_TEST_COMPONENT_LIBRARY, RTLD_NOW);
  if (!lib) { fprintf(stderr, "%s\n", dlerror()); return 1; }
  create_fn create = (create_fn)dlsym(lib, "TestS_Create");
  get_fn get = (get_fn)dlsym(lib, "TestS_Get");
  do_fn call = (do_fn)dlsym(lib, "TestS_Do");
  destroy_fn destroy = (destroy_fn)dlsym(lib, "TestS_Destroy");
  if (!create || !get || !call || !destroy) return 1;

  void* obj = create(on_event, NULL, NULL);
  if (!obj) return 1;
  if (strcmp((const char*)get(obj, CRV_PROP_VERSION, 0, NULL), "CORVANESSL_VERSION_8_0_3670") != 0) return 1;

  /* Config takes the request in slot 0 and puts its answer in slot 1; a name with no "=" reads the
     setting, expected to be "20". */
  void* params[2] = {(void*)"SelectWaitMillis", NULL};
  int lengths[2] = {0, 0};
  if (call(obj, TESTS_METHOD_CONFIG, 1, params, lengths) != 0 || strcmp((const char*)params[1], "20") != 0) return 1;

  void* data[2] = {(void*)"hi", NULL};
  /* The event fires during the call, so events_seen must already be 1 when it returns. */
  if (call(obj, TESTS_METHOD_FIREDATA, 1, data, lengths) != 0 || events_seen != 1) return 1;

  destroy(obj);
  puts("c host: ok");
  return 0;
}
