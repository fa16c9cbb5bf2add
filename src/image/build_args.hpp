#pragma once
// The engine words every image build starts with, from the image build options: the Dockerfile
// build, the Features layer and the compose service's Features layer alike.

#include <string>
#include <string_view>
#include <vector>

#include "options/image_request.hpp"

namespace davuriderivo::image {

/// The engine arguments every image build starts with (tag, file, cache, labels, platform and,
/// for the final image only, output). Never fails.
std::vector<std::string> assemble_engine_build_args(const options::ImageBuildRequest& request,
                                                    const std::string& image_name, const std::string& dockerfile_path,
                                                    bool final_image);

/// True when a --cache-to value asks for an inline cache ("type", "=", "inline", any case and
/// white space around the "=").
bool cache_to_requests_inline(std::string_view value);

}  // namespace davuriderivo::image
