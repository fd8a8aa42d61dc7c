"""Reading Corvane's /metrics as a scraper would: prometheus_client's own parser, and the
layout rules of the text format that this parser lets pass (each family one block after its
TYPE line, every name and label name well formed)."""

import re

from prometheus_client.parser import text_string_to_metric_families

METRIC_NAME = re.compile(r"^[a-zA-Z_:][a-zA-Z0-9_:]*$")
LABEL_NAME = re.compile(r"^[a-zA-Z_][a-zA-Z0-9_]*$")
SUFFIXES = {"histogram": ("_bucket", "_sum", "_count"), "summary": ("_sum", "_count")}
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


class Metrics:
    def __init__(self, text):
        assert text.endswith("\n"), text[-200:]
        self.types = {}
        current = None
        for line in text.splitlines():
            if line.startswith("# TYPE "):
                _, _, name, kind = line.split(" ", 3)
                assert METRIC_NAME.match(name) and name not in self.types, line
                self.types[name] = kind
                current = name
            elif line.startswith("#") or not line:
                continue
            else:
                name = re.match(r"[^{ ]*", line).group(0)
                assert current is not None, line
                allowed = {current} | {current + s for s in SUFFIXES.get(self.types[current], ())}
                assert name in allowed, "%r outside its family (%s)" % (line, current)
        self.samples = {}
        for family in text_string_to_metric_families(text):
            for sample in family.samples:
                assert all(LABEL_NAME.match(k) for k in sample.labels), sample
                self.samples.setdefault(sample.name, []).append((sample.labels, sample.value))

    def all(self, name, **labels):
        """The (labels, value) pairs of a sample name whose labels include the ones given."""
        return [(l, v) for l, v in self.samples.get(name, [])
                if all(l.get(k) == want for k, want in labels.items())]

    def value(self, name, **labels):
        found = self.all(name, **labels)
        assert len(found) == 1, (name, labels, self.samples.get(name))
        return found[0][1]


def scrape(corvane):
    r = corvane.get("/metrics")
    assert r.status_code == 200, r.status_code
    assert r.headers["Content-Type"] == CONTENT_TYPE
    return Metrics(r.text)
