/* The oracle: the cross compiler's own DDK headers, compiled apart from ours. Only offsets and
   sizes leave this unit; nothing of these headers is used anywhere else. */
#include <ntddk.h>
#include <stddef.h>

#define SIZE(Type) sizeof(Type),
#define FIELD(Type, Field) offsetof(Type, Field),
const unsigned long vesk_layout[] = {
#include "fields.h"
};
