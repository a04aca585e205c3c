-- The rights of the roles that use audit_events, on either layout (sql/schema.sql or
-- sql/partitioned.sql; run this after it, as the owner of the tables or a superuser):
--
--   psql -v ON_ERROR_STOP=1 -v role=svm_audit -f sql/grants.sql     the service and import
--   psql -v ON_ERROR_STOP=1 -v auditor=alice -f sql/grants.sql      an auditor, read only
--
-- Each role gets exactly what it needs, and whatever it had on these tables before is taken
-- back first, so running it again (or after an upgrade) leaves the same rights. The role must
-- exist, and the service's must not own the tables (an owner may do anything to them): the
-- script stops, changing nothing, if it does.
--
-- The service (and the import command, which stores the same way) reads the newest event of
-- each entry (SELECT on audit_events), stores events (INSERT, by COPY too, and the sequence
-- of id), and reads, writes and forgets its read positions (audit_read_positions: SELECT,
-- INSERT, UPDATE of a position read further, DELETE of a file gone). It never changes or
-- removes a stored event: no UPDATE, DELETE or TRUNCATE on audit_events. It appends the links
-- of the trail's hash chain and their signed checkpoints (audit_chain, audit_chain_signatures:
-- SELECT, INSERT) and never changes one. Its advisory locks (one entry, one member of a fleet,
-- one SVM's chain) and the catalog views it reads need no grant. On the partitioned layout the
-- rights on the table cover every partition, those that pg_partman
-- makes later too, since the service reaches them through it; the retention's trigger asks
-- audit_events_kept_from(), which reads pg_partman's configuration with its owner's rights.
-- --check also reads that configuration, to report the retention.
--
-- An auditor reads audit_events and the view audit_activity of sql/questions.sql: every
-- question of "Asking the table" in README.md, and nothing else.

\if :{?role}
\elif :{?auditor}
\else
  \warn 'Give the role: -v role=NAME (the service) or -v auditor=NAME (read only).'
  DO $$ BEGIN RAISE EXCEPTION 'no role given'; END $$;
  \quit
\endif

SET client_min_messages = warning;

-- The schema of the tables, and whether they are pg_partman's.
SELECT n.nspname AS svmac_schema,
       pg_catalog.to_regclass('partman.part_config') IS NOT NULL AS svmac_partman,
       pg_catalog.to_regprocedure('audit_events_kept_from(regclass)') IS NOT NULL
           AS svmac_kept_from,
       pg_catalog.to_regclass('audit_activity') IS NOT NULL AS svmac_questions
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
 WHERE c.oid = 'audit_events'::regclass \gset

\if :{?role}
SELECT pg_catalog.pg_get_userbyid(c.relowner) = :'role' AS svmac_owner
  FROM pg_catalog.pg_class c WHERE c.oid = 'audit_events'::regclass \gset
\if :svmac_owner
  \warn 'The role owns audit_events, and an owner keeps every right on it: make another role own the tables first (ALTER TABLE audit_events OWNER TO ..., and audit_read_positions).'
  DO $$ BEGIN RAISE EXCEPTION 'the role owns audit_events'; END $$;
  \quit
\endif
BEGIN;
REVOKE ALL ON audit_events, audit_read_positions, audit_chain, audit_chain_signatures
  FROM :"role";
\if :svmac_questions
REVOKE ALL ON audit_activity FROM :"role";
\endif
REVOKE ALL ON SEQUENCE audit_events_id_seq FROM :"role";
GRANT USAGE ON SCHEMA :"svmac_schema" TO :"role";
GRANT SELECT, INSERT ON audit_events TO :"role";
GRANT USAGE ON SEQUENCE audit_events_id_seq TO :"role";
GRANT SELECT, INSERT, UPDATE, DELETE ON audit_read_positions TO :"role";
GRANT SELECT, INSERT ON audit_chain, audit_chain_signatures TO :"role";
\if :svmac_kept_from
GRANT EXECUTE ON FUNCTION audit_events_kept_from(regclass) TO :"role";
\endif
\if :svmac_partman
GRANT USAGE ON SCHEMA partman TO :"role";
GRANT SELECT ON partman.part_config TO :"role";
\endif
COMMIT;
\endif

\if :{?auditor}
\if :svmac_questions
\else
  \warn 'There is no view audit_activity: load sql/questions.sql first.'
  DO $$ BEGIN RAISE EXCEPTION 'no view audit_activity'; END $$;
  \quit
\endif
BEGIN;
REVOKE ALL ON audit_events, audit_read_positions, audit_activity, audit_chain,
  audit_chain_signatures FROM :"auditor";
REVOKE ALL ON SEQUENCE audit_events_id_seq FROM :"auditor";
GRANT USAGE ON SCHEMA :"svmac_schema" TO :"auditor";
GRANT SELECT ON audit_events, audit_activity, audit_chain, audit_chain_signatures
  TO :"auditor";
COMMIT;
\endif
