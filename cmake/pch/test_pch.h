// Headers every test executable includes, compiled once per build.
#pragma once

#include "library_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
