# Sourced by the test scripts: what every test run here shares.
# Never scan this machine's real networks, whatever a test forgets to set.
export KOVRA_ZENDOOR_SCAN="${KOVRA_ZENDOOR_SCAN:-127.0.0.1:1}"
# Nor talk to this machine's print system: the CUPS tests start their own.
export CUPS_SERVER=127.0.0.1:1
export KOVRA_ZENDOOR_NOBROWSER=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Hits across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cores=$(nproc)
