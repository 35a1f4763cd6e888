// The Go yardstick of the benchmarks: a minimal net/http server that does what kestrelane-api
// does for /auth/status. It holds the token list as an immutable snapshot behind an atomic
// pointer, encodes {"required": ...} with encoding/json in the same indented layout, sets the
// same headers. Every other path gets net/http's own 404. Standard library only.
//
//	gostatus -listen 127.0.0.1:8790 -header 'Name: value' ...
//
// The tokens come from BRIDGE_AUTH_TOKEN (comma-separated); -header lines are the headers
// the reply carries beside Content-Length and Date (Content-Type among them).
package main

import (
	"encoding/json"
	"flag"
	"log"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync/atomic"
)

type headerFlags []string

func (h *headerFlags) String() string     { return strings.Join(*h, ", ") }
func (h *headerFlags) Set(v string) error { *h = append(*h, v); return nil }

type tokenList struct{ tokens []string }

type authStatus struct {
	Required bool `json:"required"`
}

func main() {
	listen := flag.String("listen", "127.0.0.1:8790", "address to listen on")
	var extra headerFlags
	flag.Var(&extra, "header", "a header line every reply carries (repeatable)")
	flag.Parse()

	var current atomic.Pointer[tokenList]
	list := &tokenList{}
	for _, t := range strings.Split(os.Getenv("BRIDGE_AUTH_TOKEN"), ",") {
		if t = strings.TrimSpace(t); t != "" {
			list.tokens = append(list.tokens, t)
		}
	}
	current.Store(list)

	type field struct{ name, value string }
	var fields []field
	for _, line := range extra {
		name, value, ok := strings.Cut(line, ":")
		if !ok {
			log.Fatalf("gostatus: header %q has no colon", line)
		}
		fields = append(fields, field{http.CanonicalHeaderKey(strings.TrimSpace(name)), strings.TrimSpace(value)})
	}

	reply := func(w http.ResponseWriter, status int, body []byte) {
		h := w.Header()
		for _, f := range fields {
			h[f.name] = []string{f.value}
		}
		h["Content-Length"] = []string{strconv.Itoa(len(body))}
		w.WriteHeader(status)
		w.Write(body)
	}

	mux := http.NewServeMux()
	mux.HandleFunc("/auth/status", func(w http.ResponseWriter, r *http.Request) {
		body, err := json.MarshalIndent(authStatus{Required: len(current.Load().tokens) > 0}, "", "  ")
		if err != nil {
			http.Error(w, err.Error(), http.StatusInternalServerError)
			return
		}
		reply(w, http.StatusOK, append(body, '\n'))
	})
	log.Fatal(http.ListenAndServe(*listen, mux))
}
