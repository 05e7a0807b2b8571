// Built together with Soong's own soong_build main package: the blank imports register the module
// types a vendor C++ library and the platform modules it links are written with.
package main

import (
	_ "android/soong/cc"
	_ "android/soong/cc/config"
	_ "android/soong/etc"
	_ "android/soong/genrule"
	_ "android/soong/phony"
)
