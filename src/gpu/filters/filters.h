#pragma once
// The filter passes and the pipeline in one include: Filter, FilterPipeline, ZoomFilter,
// GradientBackgroundFilter.
#include "gpu/filters/base.h"
#include "gpu/filters/pipeline.h"
#include "gpu/filters/zoom.h"
#include "gpu/filters/gradient_bg.h"
