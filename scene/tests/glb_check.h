// The glTF rules that a written GLB must keep, checked in process: what the
// Khronos validator reports as errors, and the same rules on the data of
// meshopt-compressed views, which the validator cannot read. The tests and
// the reader fuzz targets share it.
//
// Checked: the container and its chunks; no null where glTF wants a value
// (extras aside); every index in range; buffer views and accessors that fit,
// with at least one byte and one element; accessor formats per use; finite
// floats; POSITION and key-time bounds equal to the data; unit normals,
// tangents (w of ±1) and rotations; colours in [0, 1]; weights that are not
// negative and sum to 1, joints unique per vertex and inside the skin;
// morph targets that match their primitive; material factors in their
// ranges; a TEXCOORD set for every texture a primitive's material reads;
// skins with unique joints under a common root and a valid inverse bind
// matrix for each; animation times that rise from 0 with matching outputs;
// camera ranges; image types a texture may use; declared extensions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace rovuvirod::scene::glb_check {

struct Issue {
  std::string code;     // the validator's code for the rule
  std::string pointer;  // JSON pointer to the object that breaks it
  std::string detail;
};

// Every rule the file breaks, in the order found; empty when it keeps them
// all. Never fails: a file that cannot be read is itself an issue.
std::vector<Issue> check_glb(std::span<const std::uint8_t> glb);

// "CODE at /pointer: detail".
std::string to_text(const Issue& issue);
std::string to_text(const std::vector<Issue>& issues);

}  // namespace rovuvirod::scene::glb_check
