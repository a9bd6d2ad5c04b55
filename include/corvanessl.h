/* Corvane SSL: internet-protocol components behind a flat C interface.

   Every component offers the same ten functions, named by the component:
     X_Create      make an object; events reach `callback` with `callbackParam`
     X_Destroy     free it (safe to call from inside one of its events)
     X_Get/X_Set   read and write numbered properties
     X_Do          call a numbered method with an array of parameters
     X_CheckIndex  whether an array index of a property names an element now (0 or 280)
     X_GetLastError / X_GetLastErrorCode   the object's last error text and code
     X_StaticInit / X_StaticDestroy        process-wide start-up and clean-up
                                           (the library also does both itself)

   Values are pointer-sized: integers and booleans by value, text as a pointer to
   NUL-terminated bytes in the object's code page, binary data as a pointer with
   its byte count in the matching length. A 64-bit integer property (such as
   HTTPS's TransferredDataLimit) passes by pointer both ways: X_Set reads an
   int64_t through `value` (a null pointer sets 0), X_Get returns a pointer to an
   int64_t the object keeps until that property is read again. Adding CRV_WIDE to a property or method
   number selects the UTF-16 (char16_t) form of its text. Pointers the library
   returns belong to the object. */
#ifndef CORVANESSL_H
#define CORVANESSL_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(CRV_BUILDING_LIBRARY)
#define CRV_API __attribute__((visibility("default")))
#else
#define CRV_API
#endif

/* Property numbers every component shares. */
#define CRV_PROP_VERSION 0     /* the library's version text */
#define CRV_PROP_CODEPAGE 2010 /* the object's code page */
#define CRV_WIDE 10000         /* add to a number for the UTF-16 form */

/* The host's event function. `params` and `lengths` hold `paramCount` entries and a
   0 after them. Its result is ignored. */
typedef int (*crv_event_callback)(void* callbackParam, int eventId, int paramCount, void** params,
                                  int* lengths);

#define CRV_DECLARE_COMPONENT(N)                                                                    \
  CRV_API int N##_StaticInit(void* instance);                                                       \
  CRV_API int N##_StaticDestroy(void);                                                              \
  CRV_API void* N##_Create(crv_event_callback callback, void* callbackParam, void* reserved);       \
  CRV_API int N##_Destroy(void* obj);                                                               \
  CRV_API int N##_CheckIndex(void* obj, int propIndex, int arrayIndex);                             \
  CRV_API void* N##_Get(void* obj, int propIndex, int arrayIndex, int* length);                     \
  CRV_API int N##_Set(void* obj, int propIndex, int arrayIndex, const void* value, int length);     \
  CRV_API int N##_Do(void* obj, int methodIndex, int paramCount, void** params, int* lengths);      \
  CRV_API const char* N##_GetLastError(void* obj);                                                  \
  CRV_API int N##_GetLastErrorCode(void* obj);

#define CRV_COMPONENT(N) CRV_DECLARE_COMPONENT(N)
#include "corvanessl/components.def"
#undef CRV_COMPONENT

#ifdef __cplusplus
}
#endif

/* Property, method and event numbers of each component, generated from the
   tables the library dispatches on. */
#include "corvanessl/constants.h"

#endif /* CORVANESSL_H */
