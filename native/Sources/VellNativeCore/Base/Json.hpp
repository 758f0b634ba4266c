#pragma once

// Everything for reading and writing JSON in one include.
#include "Base/JsonDecodingError.hpp"
#include "Base/JsonEncodingError.hpp"
#include "Base/JsonObjectReader.hpp"
#include "Base/JsonObjectWriter.hpp"
#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"
