# Shortcuts for tools/dev.sh, which says what each does (make help). The test
# filter goes in FILTER: make test FILTER='^moments$'
DEV = bash tools/dev.sh

.PHONY: help install test document check bench-smoke generated site

help install document check bench-smoke generated site:
	$(DEV) $@

test:
	$(DEV) test $(if $(FILTER),'$(FILTER)')
