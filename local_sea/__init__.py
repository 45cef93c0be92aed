"""A local stand-in for the warehouse service's SEA REST API, for tests,
benchmarks and the demo. See README.md beside this file."""
