// The whole platform library.
#pragma once

#include "vlibc/vlibc_conf.h"
#include "vlibc/vlibc_error.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_raii.h"
