# The two commands a fresh machine needs:
#   make run   installs what is missing, builds, starts the server on config/sample.yaml
#   make test  installs what is missing, builds and runs every test
.PHONY: deps build run test clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

run: build
	./build/release/meritbook --config config/sample.yaml

test: deps
	cmake --preset release >/dev/null
	cmake --build --preset release
	ctest --preset release

clean:
	rm -rf build
