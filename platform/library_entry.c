/* Loading and unloading the shared library does no work of its own. This unit
   only gives the shared-library targets a source of their own; everything
   else comes from the core archive. */
#include "cardrw.h"
