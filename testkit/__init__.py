"""Test toolkit of kestrelane-api, shared by the end-to-end tests and the benchmarks.

Standard library only; one concern a module:

  net       the loopback address the server listens on; whether something accepts there
  waiting   bounds for waits that keep a broken server from hanging a run; poll()
  system    programs of the machine, the built binary, writing files
  fakes     stand-ins for outside programs: scripted fakes that log their calls, silent ones,
            a journal of the calls of several programs in order
  services  stand-ins for the local services a probe looks at: listeners, the model gateway
  sandbox   a server's surroundings: its directory, HOME, PATH of fakes, environment
  server    the server process in its sandbox: start, stop, log, death by itself detected;
            Daemon for other long-running programs (the benchmarks' yardsticks)
  wire      HTTP/1.1 on a socket: requests as bytes, a strict response parser, connections
  expected  what the server answers: cross-origin values, the probed services, JSON layout
  procfs    processes as /proc shows them: children, zombies, descriptors, RSS, CPU time
  wrk       runs the wrk load generator and reads its report

    from testkit.server import Server
    from testkit.wire import request

    srv = Server(env={"BRIDGE_AUTH_TOKEN": "tok"})
    srv.write_home(".config/kestrelane/auth-token", "other\\n")
    srv.fake("systemctl").on("is-active litellm", output="active\\n", exit=0)
    with srv:
        resp = request("GET", "/services", {"Authorization": "tok"})
        assert resp.status == 200
        print(srv.fake("systemctl").calls())   # ["is-active litellm", ...]
"""
