#include "sq.h"
