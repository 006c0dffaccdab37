// Errors as values for the image loader: the stand-in's own Result, whose Error names in words the
// one cause why an image cannot be had.
#pragma once

#include "ndis/result.hpp"

namespace vesk::image {

using ndis::Error;
using ndis::Result;

}  // namespace vesk::image
